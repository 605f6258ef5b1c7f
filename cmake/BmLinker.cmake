# lld links the many test programs in about half the time of the system linker; scripts/setup
# installs it, and a machine without it keeps the default.
find_program(BM_LLD ld.lld)
if(BM_LLD)
  add_link_options(-fuse-ld=lld)
endif()
