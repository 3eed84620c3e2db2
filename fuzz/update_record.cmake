# The recovery record's parser (updater/update_record_format.cc).
vlm_fuzz(update_record_fuzz SRCS update_record_fuzz.cc DEPS vlm_updater_base
         CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/update_record)
