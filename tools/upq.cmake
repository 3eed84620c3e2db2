# upq: creates, lists and extracts update archives with the updater's own
# format code (updater/formats).
vlm_executable(upq
  SRCS upq/main.cc upq/common.cc upq/create.cc upq/keys.cc upq/list.cc upq/extract.cc
       upq/verify.cc upq/group.cc
  DEPS vlm_upq vlm_upq_writer vlm_upq_signature vlm_patch PkgConfig::VLM_ZSTD)
target_compile_definitions(upq PRIVATE VLM_PRODUCT_VERSION="${VLM_PRODUCT_VERSION}")
