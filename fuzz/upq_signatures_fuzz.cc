// The signatures section parser and the covered-bytes walk on arbitrary
// files. Besides "no crash, no hang, no out-of-bounds access" it checks that
// a parsed section has at most 8 records lying back to back from offset 20
// and ending before the index, that the walk hands over exactly the file's
// bytes less the signature bytes, and that the digest taken while the bytes
// stream past once sees the same records and gives the same message.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/upq_fuzz_util.h"
#include "updater/formats/upq.h"
#include "updater/formats/upq_format.h"
#include "updater/formats/upq_signature.h"

namespace {

void Check(bool ok) {
  if (!ok) abort();
}

int Count(void* context, const unsigned char*, size_t size) {
  *static_cast<uint64_t*>(context) += size;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UpqArchive* archive = upq_open(InputFile(data, size));
  Check(archive != nullptr);
  // Any file streams through the digest, in odd pieces.
  UpqStreamDigest streamed;
  Check(upq_stream_digest_init(&streamed));
  for (size_t at = 0; at < size; at += 13) {
    Check(upq_stream_digest_update(&streamed, data + at, size - at < 13 ? size - at : 13));
  }
  UpqSignatureSection section;
  int parsed = upq_read_signatures(archive, &section);
  Check(parsed >= -1 && parsed <= 1);
  if (parsed == 1) {
    Check(section.count <= kUpqMaxSignatures);
    uint64_t pos = kUpqSignatureCountField + 4;
    uint64_t signature_bytes = 0;
    for (uint32_t i = 0; i < section.count; ++i) {
      Check(section.slots[i].offset == pos + kUpqSignatureHeaderSize);
      pos = section.slots[i].offset + section.slots[i].length;
      signature_bytes += section.slots[i].length;
    }
    Check(section.end == pos && section.end <= upq_load_be32(data + kUpqIndexOffsetField) &&
          section.end <= size);
    // An odd buffer size, so reads end at every kind of boundary.
    unsigned char buffer[13];
    uint64_t covered = 0;
    Check(upq_read_signed_bytes(archive, &section, Count, &covered, buffer, sizeof(buffer)) == 0);
    Check(covered == size - signature_bytes);

    Check(streamed.seen.count == section.count && streamed.seen.end == section.end);
    for (uint32_t i = 0; i < section.count; ++i) {
      Check(streamed.seen.slots[i].offset == section.slots[i].offset &&
            streamed.seen.slots[i].length == section.slots[i].length &&
            streamed.seen.slots[i].algorithm == section.slots[i].algorithm);
    }
    unsigned char message[kUpqSignedMessageSize];
    Check(upq_signed_message(archive, &section, message) == 0);
    unsigned char digest[kUpqSignedDigestSize];
    unsigned int digest_size = 0;
    Check(EVP_DigestFinal_ex(streamed.context, digest, &digest_size) == 1 &&
          digest_size == sizeof(digest));
    Check(memcmp(digest, message + kUpqSignatureContextSize, sizeof(digest)) == 0);
  }
  upq_stream_digest_free(&streamed);
  upq_release(archive);
  return 0;
}
