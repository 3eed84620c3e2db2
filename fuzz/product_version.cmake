# Product versions (updater/product_version.cc): the text an archive's
# product-information block carries, compared with the installed version.
vlm_fuzz(product_version_fuzz SRCS product_version_fuzz.cc DEPS vlm_updater_checks
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/product_version)
