# Run by cmake --install after the programs are in place: writes the engines' program manifest,
# <programs folder>/Runtime/manifest.json, listing each installed engine program with the SHA-256
# of its installed file and the revision the program reports of itself (--version):
#   whisper-cli       "whisper.cpp version: 1.9.1"                  -> "v1.9.1"
#   llama-completion  "version: 0.4.0-dev (build 1, commit 80fb11a)" -> "80fb11a"
#   llama-tokenize    as llama-completion
# Takes kavri_programs_folder (relative to the prefix) and kavri_engine_names (a list).
# An installed program that reports no revision fails the installation.

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${kavri_programs_folder}")

# revision_of(<file> <name> <answer variable>)
function(revision_of file name answer)
  execute_process(COMMAND ${file} --version OUTPUT_VARIABLE output ERROR_VARIABLE output
                  RESULT_VARIABLE status TIMEOUT 60)
  if(name STREQUAL "whisper-cli" AND output MATCHES "whisper\\.cpp version: ([0-9]+\\.[0-9]+\\.[0-9]+)")
    set(${answer} "v${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(name MATCHES "^llama-" AND output MATCHES "commit ([0-9a-f]+)\\)")
    set(${answer} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${file} reports no revision (status ${status}): ${output}")
  endif()
endfunction()

set(entries "")
foreach(name IN LISTS kavri_engine_names)
  file(SHA256 "${folder}/${name}" digest)
  revision_of("${folder}/${name}" "${name}" revision)
  list(APPEND entries "\"${name}\":{\"revision\":\"${revision}\",\"sha256\":\"${digest}\"}")
endforeach()
list(JOIN entries "," entries)
set(manifest "${folder}/Runtime/manifest.json")
message(STATUS "Writing: ${manifest}")
file(MAKE_DIRECTORY "${folder}/Runtime")
file(WRITE "${manifest}.new"
     "{\"executables\":{${entries}},\"version\":\"kavri.desktop-runtime.v3\"}\n")
file(RENAME "${manifest}.new" "${manifest}")
