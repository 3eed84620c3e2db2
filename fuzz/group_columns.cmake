# The column header of the second group format on its own.
vlm_fuzz(group_columns_fuzz SRCS group_columns_fuzz.cc DEPS vlm_group
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/group_columns)
