# Install rules and the Debian package: both programs in bin/, their man pages (gzipped) in
# share/man/man1/, the copyright, the changelog and the rig's examples in share/doc/<package>/,
# and `cpack -G DEB` for the architecture the build targets (armhf for the cross build, the
# host's own otherwise). scripts/package builds the package with Debian's hardening flags.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME startwatch-serialtap)
set(package_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

install(TARGETS startwatch serialtap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack's, or cmake --install --strip) also drops the compilers' notes,
# as Debian's own packages do.
foreach(program startwatch serialtap)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                  RESULT_VARIABLE strip_status)
  if(NOT strip_status EQUAL 0)
    message(FATAL_ERROR \"${CMAKE_STRIP} failed on ${program}\")
  endif()
endif()")
endforeach()

# Man pages and the changelog are installed compressed, without a name or time stamp in the
# gzip header, so the same sources give the same package.
find_program(GZIP_PROGRAM gzip)
if(NOT GZIP_PROGRAM)
  message(FATAL_ERROR "gzip is needed for the man pages")
endif()
set(compressed_files)
function(add_gzipped source output)
  get_filename_component(name ${output} NAME)
  set(plain ${PROJECT_BINARY_DIR}/compressed/${name})
  string(REGEX REPLACE "\\.gz$" "" plain ${plain})
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
                     COMMAND ${GZIP_PROGRAM} -9nf ${plain}
                     DEPENDS ${source}
                     COMMENT "Compressing ${name}"
                     VERBATIM)
  set(compressed_files ${compressed_files} ${output} PARENT_SCOPE)
endfunction()
foreach(page startwatch.1 serialtap.1)
  add_gzipped(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/compressed/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The changelog's latest entry names the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\", "
                      "not an entry for ${CPACK_PACKAGE_NAME} ${PROJECT_VERSION}")
endif()
add_gzipped(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/compressed/changelog.gz)
add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})

install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${package_doc_dir})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/startwatch-rig DESTINATION ${package_doc_dir}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/startwatch-rig.service ${PROJECT_SOURCE_DIR}/examples/99-serialtap.rules
        DESTINATION ${package_doc_dir}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "startwatch-serialtap")
if(NOT CPACK_PACKAGE_CONTACT)
  # Give the real one with -DCPACK_PACKAGE_CONTACT="Name <address>" when publishing a package.
  set(CPACK_PACKAGE_CONTACT "startwatch-serialtap maintainers <maintainers@example.invalid>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start-signal watcher and serial console capture for a Raspberry Pi rig")
# Debian wants the extended description's lines within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "startwatch prints START for every start signal on one GPIO input line of a\n"
       "Raspberry Pi (a falling edge after which the line still reads low 1 ms\n"
       "later), with the line's internal pull-up switched on.\n"
       "\n"
       "serialtap copies the text a USB serial device sends on /dev/ttyACM0 to\n"
       "standard output and a log, until the first line that begins with VESK:.\n"
       "\n"
       "The examples show a test rig built of the two: a script that runs one\n"
       "capture per start signal, a systemd unit and udev rules for the port.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package gets the binaries without their debugging information.
set(CPACK_STRIP_FILES ON)

# The package's architecture is the compiler's target, not the machine that runs cpack.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE package_target OUTPUT_STRIP_TRAILING_WHITESPACE)
  find_program(DPKG_ARCHITECTURE dpkg-architecture)
  if(DPKG_ARCHITECTURE)
    execute_process(COMMAND ${DPKG_ARCHITECTURE} -t ${package_target} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND package_target MATCHES "^arm.*-linux-gnueabihf$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(WARNING "No Debian architecture known for ${package_target}: the .deb would be mislabelled")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Dependencies. dpkg-shlibdeps knows the exact versions, but only for libraries installed as
# packages of the target architecture; a cross build's C library comes from libc6-armhf-cross,
# which would name the wrong package and only its newest version. There the dependency is
# taken at packaging time from the GLIBC symbol versions the built programs ask for.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CMAKE_CROSSCOMPILING AND DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(package_depends_script [=[
# The programs may need the C library and nothing else: libc6 covers libc, libm and the loader.
if(NOT package_readelf)
  set(package_readelf readelf)
endif()
set(highest_glibc "")
foreach(program IN LISTS package_programs)
  if(NOT EXISTS "${program}")
    message(FATAL_ERROR "${program} is missing: build the project before running cpack")
  endif()
  execute_process(COMMAND ${package_readelf} --dynamic --version-info "${program}"
                  OUTPUT_VARIABLE elf_info RESULT_VARIABLE elf_status)
  if(NOT elf_status EQUAL 0)
    message(FATAL_ERROR "${package_readelf} cannot read ${program}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${elf_info}")
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${line}")
    if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
      message(FATAL_ERROR "${program} needs ${library}, which the package does not depend on")
    endif()
  endforeach()
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" versions "${elf_info}")
  foreach(version IN LISTS versions)
    string(REPLACE "Name: GLIBC_" "" version "${version}")
    if(highest_glibc STREQUAL "" OR version VERSION_GREATER highest_glibc)
      set(highest_glibc "${version}")
    endif()
  endforeach()
endforeach()
if(highest_glibc STREQUAL "")
  message(FATAL_ERROR "No GLIBC symbol versions found in ${package_programs}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${highest_glibc})")
]=])
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackDebianDepends.cmake
       CONTENT "set(package_programs \"$<TARGET_FILE:startwatch>;$<TARGET_FILE:serialtap>\")
set(package_readelf \"${CMAKE_READELF}\")
${package_depends_script}")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackDebianDepends.cmake)
endif()

include(CPack)
