# Read by CPack for each generator. The .deb's tree is staged through
# DESTDIR with the final prefix /usr, so that the install rules see that
# prefix and write vlm.pc in its system form; the .tar.xz stays a
# relocatable tree.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
endif()
