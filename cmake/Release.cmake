# The release this build is: its four-part version and release date (compiled into the
# program and written into its package), the vendor's download server and the command that
# installs a downloaded package.
set(LORIVAN_VERSION "${PROJECT_VERSION}.0" CACHE STRING "the program's four-part version")
if(NOT LORIVAN_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "LORIVAN_VERSION must be four dot-separated numbers: ${LORIVAN_VERSION}")
endif()
# A development build is released the day it is configured.
string(TIMESTAMP LORIVAN_TODAY "%Y-%m-%d" UTC)
set(LORIVAN_RELEASE_DATE "${LORIVAN_TODAY}" CACHE STRING "the release date, yyyy-mm-dd")
if(NOT LORIVAN_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  message(FATAL_ERROR "LORIVAN_RELEASE_DATE must be yyyy-mm-dd: ${LORIVAN_RELEASE_DATE}")
endif()
# Empty: the build looks for no updates (the demo and development builds).
set(LORIVAN_UPDATE_ORIGIN "" CACHE STRING "the vendor's download server, an https origin")
if(LORIVAN_UPDATE_ORIGIN AND NOT LORIVAN_UPDATE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "LORIVAN_UPDATE_ORIGIN must be an https origin without a path: ${LORIVAN_UPDATE_ORIGIN}")
endif()
# Empty: pkexec /usr/bin/apt-get install -y <package>.
set(LORIVAN_INSTALLER_COMMAND "" CACHE STRING "the program and arguments that install a downloaded package")
