# Keys of the interface bundles. Nothing secret lives in the repository.
#
# Official build: pass the vendor's keys as cache variables
#   LORIVAN_OFFLINE_PUBKEY, LORIVAN_DESKTOP_PUBKEY  public keys (91-byte DER or PEM)
#   LORIVAN_SIGNING_KEY                            private key (PEM) for the offline channel
#   LORIVAN_DESKTOP_SIGNING_KEY                    private key (PEM) for the built-in desktop
#                                                  manifest; defaults to LORIVAN_SIGNING_KEY
# Development build (no LORIVAN_SIGNING_KEY): a P-256 key pair per channel is made once in
# <build>/devkeys with the openssl command-line tool.
#
# Results: LORIVAN_OFFLINE_KEY_DER, LORIVAN_DESKTOP_KEY_DER (public keys, DER files) and
# LORIVAN_OFFLINE_SIGNING_PEM, LORIVAN_DESKTOP_SIGNING_PEM (private keys).

set(LORIVAN_OFFLINE_PUBKEY "" CACHE FILEPATH "Public key of the offline UI channel (DER or PEM)")
set(LORIVAN_DESKTOP_PUBKEY "" CACHE FILEPATH "Public key of the built-in desktop bundle (DER or PEM)")
set(LORIVAN_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) that signs the built-in offline UI bundle")
set(LORIVAN_DESKTOP_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) that signs the built-in desktop bundle")

find_program(LORIVAN_OPENSSL openssl REQUIRED)
set(_lorivan_keys ${CMAKE_BINARY_DIR}/devkeys)
file(MAKE_DIRECTORY ${_lorivan_keys})

function(_lorivan_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "key preparation failed: ${ARGN}\n${err}")
  endif()
endfunction()

# The public key of a private key, as DER.
function(_lorivan_public_of private out)
  _lorivan_run(${LORIVAN_OPENSSL} pkey -in ${private} -pubout -outform DER -out ${out})
endfunction()

# A public key file in DER form (PEM input is converted).
function(_lorivan_public_der input out)
  file(READ ${input} head LIMIT 10)
  if(head MATCHES "^-----")
    _lorivan_run(${LORIVAN_OPENSSL} pkey -pubin -in ${input} -outform DER -out ${out})
  else()
    configure_file(${input} ${out} COPYONLY)
  endif()
endfunction()

if(LORIVAN_SIGNING_KEY)
  if(NOT LORIVAN_OFFLINE_PUBKEY OR NOT LORIVAN_DESKTOP_PUBKEY)
    message(FATAL_ERROR "an official build needs LORIVAN_OFFLINE_PUBKEY and LORIVAN_DESKTOP_PUBKEY")
  endif()
  set(LORIVAN_OFFLINE_SIGNING_PEM ${LORIVAN_SIGNING_KEY})
  if(LORIVAN_DESKTOP_SIGNING_KEY)
    set(LORIVAN_DESKTOP_SIGNING_PEM ${LORIVAN_DESKTOP_SIGNING_KEY})
  else()
    set(LORIVAN_DESKTOP_SIGNING_PEM ${LORIVAN_SIGNING_KEY})
  endif()
  set(LORIVAN_OFFLINE_KEY_DER ${_lorivan_keys}/official-offline.der)
  set(LORIVAN_DESKTOP_KEY_DER ${_lorivan_keys}/official-desktop.der)
  _lorivan_public_der(${LORIVAN_OFFLINE_PUBKEY} ${LORIVAN_OFFLINE_KEY_DER})
  _lorivan_public_der(${LORIVAN_DESKTOP_PUBKEY} ${LORIVAN_DESKTOP_KEY_DER})
  # A built-in manifest signed with a key the program does not carry would never load.
  foreach(channel OFFLINE DESKTOP)
    _lorivan_public_of(${LORIVAN_${channel}_SIGNING_PEM} ${_lorivan_keys}/check.der)
    file(SHA256 ${_lorivan_keys}/check.der signer)
    file(SHA256 ${LORIVAN_${channel}_KEY_DER} carried)
    if(NOT signer STREQUAL carried)
      message(FATAL_ERROR "the ${channel} signing key does not match its public key")
    endif()
  endforeach()
  file(REMOVE ${_lorivan_keys}/check.der)
else()
  foreach(channel offline desktop)
    set(pem ${_lorivan_keys}/${channel}.pem)
    if(NOT EXISTS ${pem})
      _lorivan_run(${LORIVAN_OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
                   -out ${pem}.tmp)
      file(CHMOD ${pem}.tmp PERMISSIONS OWNER_READ OWNER_WRITE)
      file(RENAME ${pem}.tmp ${pem})
    endif()
    _lorivan_public_of(${pem} ${_lorivan_keys}/${channel}.der)
  endforeach()
  set(LORIVAN_OFFLINE_SIGNING_PEM ${_lorivan_keys}/offline.pem)
  set(LORIVAN_DESKTOP_SIGNING_PEM ${_lorivan_keys}/desktop.pem)
  set(LORIVAN_OFFLINE_KEY_DER ${_lorivan_keys}/offline.der)
  set(LORIVAN_DESKTOP_KEY_DER ${_lorivan_keys}/desktop.der)
endif()

foreach(der ${LORIVAN_OFFLINE_KEY_DER} ${LORIVAN_DESKTOP_KEY_DER})
  file(SIZE ${der} size)
  if(NOT size EQUAL 91)
    message(FATAL_ERROR "${der} is not a 91-byte P-256 public key")
  endif()
endforeach()

# Visible to every folder (tests sign releases of their own with the offline key).
foreach(var LORIVAN_OFFLINE_KEY_DER LORIVAN_DESKTOP_KEY_DER LORIVAN_OFFLINE_SIGNING_PEM
            LORIVAN_DESKTOP_SIGNING_PEM)
  set(${var} ${${var}} CACHE INTERNAL "")
endforeach()
