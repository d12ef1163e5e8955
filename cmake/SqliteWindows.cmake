# SQLite for the Windows build: the amalgamation that scripts/windows-sqlite.sh makes from
# Debian's source package of the installed SQLite, compiled with the cross compiler. The
# options are those the store relies on in Debian's Linux build of the same version.
set(LORIVAN_SQLITE_AMALGAMATION "" CACHE PATH "Folder holding sqlite3.c and sqlite3.h for Windows")
if(NOT EXISTS "${LORIVAN_SQLITE_AMALGAMATION}/sqlite3.c" OR NOT EXISTS "${LORIVAN_SQLITE_AMALGAMATION}/sqlite3.h")
  message(STATUS "SQLite for Windows: no amalgamation (scripts/windows-sqlite.sh); LorivanStore.exe is not built")
  return()
endif()

add_library(lorivan_sqlite STATIC ${LORIVAN_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(lorivan_sqlite SYSTEM PUBLIC ${LORIVAN_SQLITE_AMALGAMATION})
target_compile_definitions(lorivan_sqlite PRIVATE
  # Serialized by default: the image fetches run on their own threads beside the store
  # thread (connections opened with SQLITE_OPEN_NOMUTEX stay single-threaded).
  SQLITE_THREADSAFE=1
  # The search index.
  SQLITE_ENABLE_FTS5
  # As Debian builds it, so both systems answer the same queries the same way.
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_DEFAULT_RECURSIVE_TRIGGERS=1 SQLITE_SECURE_DELETE
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_MAX_SCHEMA_RETRY=25
  SQLITE_DEFAULT_PAGE_SIZE=4096 SQLITE_DEFAULT_CACHE_SIZE=-2000 SQLITE_DEFAULT_MMAP_SIZE=0
  # The store opens only files (no extensions, no URIs) and sets memory-mapped I/O off.
  SQLITE_OMIT_LOAD_EXTENSION)
# The amalgamation is large and not ours: optimised, without its warnings, even in a debug build.
target_compile_options(lorivan_sqlite PRIVATE -O2 -w)
