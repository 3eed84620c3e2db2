# The solid group reader: header, then the frame decoded against a prefix.
vlm_fuzz(group_fuzz SRCS group_fuzz.cc DEPS vlm_group
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/group)
