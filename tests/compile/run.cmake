# The compiler refuses a silent copy of SecretBytes, and accepts moves and clone(): each
# copying case of secret_bytes_copies.cpp fails to compile, naming a deleted function, and
# secret_bytes_moves.cpp compiles (so that a failure is the copy's, not the set-up's).
#
#   cmake -DCXX=<compiler> -DINCLUDE=<include dir> -P run.cmake
foreach(required CXX INCLUDE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "run.cmake needs -D${required}=...")
  endif()
endforeach()
set(flags -std=c++23 -fsyntax-only "-I${INCLUDE}")
execute_process(COMMAND "${CXX}" ${flags} "${CMAKE_CURRENT_LIST_DIR}/secret_bytes_moves.cpp"
  RESULT_VARIABLE status ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "moves and clone() do not compile:\n${out}")
endif()
message(STATUS "moves and clone() compile")
foreach(case RANGE 1 4)
  execute_process(COMMAND "${CXX}" ${flags} -DKEYSPLIT_COPY_CASE=${case}
    "${CMAKE_CURRENT_LIST_DIR}/secret_bytes_copies.cpp" RESULT_VARIABLE status ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "copy case ${case} of secret_bytes_copies.cpp compiles: SecretBytes copied silently")
  endif()
  if(NOT out MATCHES "deleted")
    message(FATAL_ERROR "copy case ${case} failed to compile, but not on a deleted copy:\n${out}")
  endif()
  message(STATUS "copy case ${case} is refused")
endforeach()
