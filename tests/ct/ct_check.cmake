# The constant-time check (ct_check.cpp), run under valgrind memcheck by
# scripts/check-ct.sh, which builds it on demand: not part of the default
# build, nor of ctest.
include(CheckIncludeFileCXX)
check_include_file_cxx(valgrind/memcheck.h ZM_HAVE_MEMCHECK_H)
if(ZM_HAVE_MEMCHECK_H)
  add_executable(zm_ct_check ct/ct_check.cpp)
  target_link_libraries(zm_ct_check PRIVATE zemro_static)
  set_target_properties(zm_ct_check PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
