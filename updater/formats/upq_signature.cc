// Archive signatures through libcrypto: key files, the signed message,
// verification and signing.
#include "updater/formats/upq_signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "updater/regular_file.h"

namespace {

// Digest reads go through a buffer of this size.
constexpr size_t kDigestBufferSize = 256 * 1024;
// The label every PEM block in a public key file must carry, compared exactly, so a block labelled
// "RSA PUBLIC KEY" or "PRIVATE KEY" is refused.
constexpr char kPublicKeyPemName[] = "PUBLIC KEY";

// Formats a reason into the caller's buffer, truncated by vsnprintf to why_size bytes with its
// NUL; a null buffer or a size of 0 means the caller wants no text.
__attribute__((format(printf, 3, 4))) void Say(char* why, size_t why_size, const char* format,
                                               ...) {
  if (!why || why_size == 0) {
    return;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(why, why_size, format, args);
  va_end(args);
}

// Only a result of exactly 1 counts; 0 and any error value both mean "not Ed25519".
bool IsEd25519(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "ED25519") == 1; }

// Reads the whole key file (at most kUpqMaxKeyFileSize bytes) into a
// malloc'ed buffer. A FIFO, device or directory at the path is refused at once
// (regular_file.h). Returns the load result; errno is kept for
// kUpqKeysUnreadable.
UpqKeyLoad ReadKeyFile(const char* path, unsigned char** data, size_t* size, char* why,
                       size_t why_size) {
  char* text;
  if (read_regular_file(path, kUpqMaxKeyFileSize, &text, size) != 0) {
    // errno is saved before Say, whose vsnprintf may change it, and restored at the end so callers
    // see the read's own error.
    int saved = errno;
    // A file over the size limit is reported as malformed, not unreadable, so errno carries no
    // meaning for it.
    if (saved == EFBIG) {
      Say(why, why_size, "%s is larger than %zu bytes", path, kUpqMaxKeyFileSize);
      return kUpqKeysMalformed;
    }
    Say(why, why_size, "cannot read %s: %s", path, strerror(saved));
    errno = saved;
    // Only a missing file counts as absent; permission and I/O errors are unreadable.
    return saved == ENOENT ? kUpqKeysAbsent : kUpqKeysUnreadable;
  }
  *data = reinterpret_cast<unsigned char*>(text);
  return kUpqKeysLoaded;
}

// Carries the digest context through the void* that upq_read_signed_bytes passes back to
// AddToDigest.
struct DigestSink {
  EVP_MD_CTX* context;
};

// Returns -2 on a libcrypto failure, the code upq_signed_message also uses for libcrypto failures.
int AddToDigest(void* context, const unsigned char* data, size_t size) {
  return EVP_DigestUpdate(static_cast<DigestSink*>(context)->context, data, size) == 1 ? 0 : -2;
}

}  // namespace

bool upq_crypto_init() {
  // No configuration file: the updater reads no environment, and OPENSSL_CONF
  // would otherwise choose providers and settings for it.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

UpqKeyLoad upq_load_public_keys(const char* path, UpqKeySet* keys, char* why, size_t why_size) {
  // Emptied first, so every early return leaves a set that upq_free_keys has nothing to free in.
  keys->count = 0;
  unsigned char* data;
  size_t size;
  UpqKeyLoad result = ReadKeyFile(path, &data, &size, why, why_size);
  if (result != kUpqKeysLoaded) {
    return result;
  }
  // libcrypto is first touched here: a missing key file costs nothing.
  if (!upq_crypto_init()) {
    free(data);
    Say(why, why_size, "libcrypto could not be initialised to parse %s", path);
    errno = 0;
    return kUpqKeysUnreadable;
  }
  // The BIO reads straight from `data`, which is therefore freed only after BIO_free below.
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  if (!bio) {
    free(data);
    Say(why, why_size, "no memory to parse %s", path);
    errno = ENOMEM;
    return kUpqKeysUnreadable;
  }
  // Every PEM block must be an Ed25519 public key; text between blocks is
  // ignored, as PEM readers do.
  ERR_clear_error();
  // Starts as loaded; any bad block below turns it to malformed and ends the loop.
  result = kUpqKeysLoaded;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_size = 0;
    // A failed read ends the loop. If the last queued error is PEM's "no start line", no further
    // block exists and the file ended normally: two good keys followed by plain text load both,
    // while a file with no block at all is refused.
    if (PEM_read_bio(bio, &name, &header, &der, &der_size) != 1) {
      unsigned long error = ERR_peek_last_error();
      bool at_end =
          ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      if (!at_end) {
        Say(why, why_size, "%s: a PEM block is damaged (key %zu)", path, keys->count + 1);
        result = kUpqKeysMalformed;
      } else if (keys->count == 0) {
        Say(why, why_size, "%s holds no PEM public key", path);
        result = kUpqKeysMalformed;
      }
      ERR_clear_error();
      break;
    }
    EVP_PKEY* key = nullptr;
    bool named = strcmp(name, kPublicKeyPemName) == 0;
    if (named) {
      const unsigned char* p = der;
      // d2i_PUBKEY advances p; bytes left after the SubjectPublicKeyInfo refuse the key. For
      // example, a 46-byte block holding a 44-byte Ed25519 key stops p two bytes short.
      key = d2i_PUBKEY(nullptr, &p, der_size);
      if (key && p != der + der_size) {
        EVP_PKEY_free(key);
        key = nullptr;
      }
    }
    if (!named) {
      Say(why, why_size, "%s: block %zu is a \"%s\", not a \"%s\"", path, keys->count + 1, name,
          kPublicKeyPemName);
    } else if (!key) {
      Say(why, why_size, "%s: key %zu is not a valid SubjectPublicKeyInfo", path, keys->count + 1);
    } else if (!IsEd25519(key)) {
      Say(why, why_size, "%s: key %zu is a %s key, not Ed25519", path, keys->count + 1,
          EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "other");
      EVP_PKEY_free(key);
      key = nullptr;
    } else if (keys->count == kUpqMaxPublicKeys) {
      Say(why, why_size, "%s holds more than %zu keys", path, kUpqMaxPublicKeys);
      EVP_PKEY_free(key);
      key = nullptr;
    }
    // Freed on every path, whether or not the block was accepted.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!key) {
      ERR_clear_error();
      result = kUpqKeysMalformed;
      break;
    }
    // The key set now owns the key; upq_free_keys releases it.
    keys->keys[keys->count++] = key;
  }
  BIO_free(bio);
  free(data);
  // Keys already stored are freed, so a failure always returns an empty set.
  if (result != kUpqKeysLoaded) {
    upq_free_keys(keys);  // all or nothing
  }
  return result;
}

// Resets count to 0, so a second call frees nothing.
void upq_free_keys(UpqKeySet* keys) {
  for (size_t i = 0; i < keys->count; ++i) {
    EVP_PKEY_free(keys->keys[i]);
  }
  keys->count = 0;
}

namespace {

// State kept across the callback's calls during one PEM_read_PrivateKey; `asked` and `given` later
// tell the failure reasons apart.
struct PassphraseRequest {
  UpqPassphraseSource source;
  void* context;
  const char* path;
  bool asked;
  bool given;
  int length;  // of the answer kept in `passphrase`; -1 for none
  char passphrase[1024];
};

// libcrypto's pem_password_cb over an UpqPassphraseSource. libcrypto may ask
// more than once (an empty passphrase, say): the source is asked only the
// first time and its answer given again.
int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PassphraseRequest*>(user);
  if (!request->asked) {
    request->asked = true;
    request->length = request->source
                          ? request->source(request->context, request->path, request->passphrase,
                                            sizeof(request->passphrase))
                          : -1;
    // An answer longer than the buffer is treated as no answer.
    if (request->length > static_cast<int>(sizeof(request->passphrase))) request->length = -1;
  }
  // Returning -1 tells libcrypto there is no passphrase; this also happens when the answer is
  // longer than libcrypto's own buffer of `size` bytes.
  if (request->length < 0 || request->length > size) return -1;
  request->given = true;
  memcpy(buffer, request->passphrase, static_cast<size_t>(request->length));
  return request->length;
}

}  // namespace

EVP_PKEY* upq_load_private_key(const char* path, char* why, size_t why_size,
                               UpqPassphraseSource source, void* context) {
  FILE* file = fopen(path, "rb");
  if (!file) {
    Say(why, why_size, "cannot open %s: %s", path, strerror(errno));
    return nullptr;
  }
  // length -1 until the source has answered; the passphrase buffer starts zeroed.
  PassphraseRequest request = {source, context, path, false, false, -1, {}};
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, PassphraseCallback, &request);
  fclose(file);
  // The kept passphrase is wiped before any return, on success or failure.
  OPENSSL_cleanse(request.passphrase, sizeof(request.passphrase));
  ERR_clear_error();
  // Three reasons: an answer was handed over (wrong passphrase or damaged key); the callback ran
  // but had nothing to give (an encrypted key without a passphrase); the callback never ran (no
  // PEM private key found).
  if (!key) {
    if (request.given) {
      Say(why, why_size, "%s: wrong passphrase, or a damaged private key", path);
    } else if (request.asked) {
      Say(why, why_size, "%s: the private key is protected by a passphrase, and none was given",
          path);
    } else {
      Say(why, why_size, "%s: not a PEM private key", path);
    }
    return nullptr;
  }
  if (!IsEd25519(key)) {
    Say(why, why_size, "%s: a %s key, not Ed25519", path,
        EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "other");
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// The fingerprint is SHA-256 over the key's DER SubjectPublicKeyInfo, written as 64 lowercase hex
// digits and a NUL; hex is left empty on failure.
bool upq_key_fingerprint(EVP_PKEY* key, char hex[65]) {
  hex[0] = '\0';
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  if (size <= 0) {
    ERR_clear_error();
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(size), digest, &digest_size, EVP_sha256(),
                       nullptr) == 1 &&
            digest_size == 32;
  OPENSSL_free(der);
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  // Each snprintf writes two digits and a NUL that the next one overwrites; for i = 31 the digits
  // land in hex[62] and hex[63] and the NUL in hex[64].
  for (unsigned int i = 0; i < digest_size; ++i) {
    snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return true;
}

// Builds context-with-NUL plus SHA-512 of every byte outside the signature slots: 30 + 64 = 94
// bytes. Returns 0, -2 for memory or libcrypto failures, or what upq_read_signed_bytes returns,
// which callers take -1 from as a read failure.
int upq_signed_message(UpqArchive* archive, const UpqSignatureSection* section,
                       unsigned char message[kUpqSignedMessageSize]) {
  unsigned char* buffer = static_cast<unsigned char*>(malloc(kDigestBufferSize));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  int result = -2;
  if (buffer && context && EVP_DigestInit_ex(context, EVP_sha512(), nullptr) == 1) {
    DigestSink sink = {context};
    result = upq_read_signed_bytes(archive, section, AddToDigest, &sink, buffer, kDigestBufferSize);
    unsigned int size = 0;
    if (result == 0 &&
        (EVP_DigestFinal_ex(context, message + kUpqSignatureContextSize, &size) != 1 ||
         size != kUpqSignedDigestSize)) {
      result = -2;
    }
  }
  // The context prefix is copied whatever the result; the digest was written right after it.
  memcpy(message, kUpqSignatureContext, kUpqSignatureContextSize);
  EVP_MD_CTX_free(context);
  free(buffer);
  ERR_clear_error();
  return result;
}

// Reads through the archive's stream and moves its position. Returns the byte count, or -1 when
// the slot exceeds `capacity` or the seek or read falls short.
int upq_read_signature(UpqArchive* archive, const UpqSignatureSlot& slot, unsigned char* signature,
                       size_t capacity) {
  if (slot.length > capacity ||
      fseeko(archive->stream, static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
    return -1;
  }
  if (slot.length > 0 && fread(signature, 1, slot.length, archive->stream) != slot.length) {
    return -1;
  }
  return static_cast<int>(slot.length);
}

bool upq_signature_verifies(const unsigned char message[kUpqSignedMessageSize], uint32_t algorithm,
                            const unsigned char* signature, size_t length, EVP_PKEY* key) {
  // Anything other than a 64-byte Ed25519 signature fails without calling libcrypto.
  if (algorithm != kUpqSignatureEd25519 || length != kUpqEd25519SignatureSize) {
    return false;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest (null type) and must verify the whole 94-byte message in one
  // EVP_DigestVerify call.
  bool ok = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, signature, length, message, kUpqSignedMessageSize) == 1;
  EVP_MD_CTX_free(context);
  ERR_clear_error();
  return ok;
}

// Value-initialises the whole state, so the phase starts at the fixed header with position 0
// before any bytes arrive.
bool upq_stream_digest_init(UpqStreamDigest* digest) {
  *digest = UpqStreamDigest();
  if (!upq_crypto_init()) {
    return false;
  }
  digest->context = EVP_MD_CTX_new();
  // The context may exist even when initialisation fails; upq_stream_digest_free releases it
  // either way.
  bool ok = digest->context && EVP_DigestInit_ex(digest->context, EVP_sha512(), nullptr) == 1;
  ERR_clear_error();
  return ok;
}

void upq_stream_digest_free(UpqStreamDigest* digest) {
  EVP_MD_CTX_free(digest->context);
  // Cleared, so FinishStreamDigest then returns -2 and a repeated free is a no-op.
  digest->context = nullptr;
}

namespace {

// Where the next byte of a streamed archive lies.
enum StreamPhase {
  // Value 0, so a value-initialised UpqStreamDigest starts in this phase.
  kStreamFixedHeader = 0,  // offsets 0..19, up to and with the signature count
  kStreamRecordHeader,     // a record's identifier and length
  kStreamSignatureBytes,   // left out of the digest
  kStreamRest,             // everything after the last record
};

// Moves past at most `want` bytes of the piece; returns how many.
size_t Pass(UpqStreamDigest* d, uint64_t want, const unsigned char** data, size_t* left) {
  // Takes the smaller of `want` and what is left of the piece; `position` thus stays the absolute
  // archive offset of the next byte.
  size_t take = want < *left ? static_cast<size_t>(want) : *left;
  *data += take;
  *left -= take;
  d->position += take;
  return take;
}

// Gathers the bytes of a header field of `size` bytes into `field`; true once
// it is complete.
bool Gather(UpqStreamDigest* d, uint32_t size, const unsigned char** data, size_t* left) {
  const unsigned char* from = *data;
  // `filled` persists between update calls, so a field split across pieces is completed later. For
  // example, 3 bytes of an 8-byte record header in one piece leave filled at 3, and the next piece
  // supplies 5.
  size_t take = Pass(d, size - d->filled, data, left);
  memcpy(d->field + d->filled, from, take);
  d->filled += static_cast<uint32_t>(take);
  return d->filled == size;
}

// After the count, a record header or a record's last signature byte: the
// signature bytes, the next record, or the rest of the file.
void NextRecord(UpqStreamDigest* d) {
  // Each new field starts empty.
  d->filled = 0;
  if (d->skip > 0) {
    d->phase = kStreamSignatureBytes;
  } else if (d->seen.count < d->announced) {
    d->phase = kStreamRecordHeader;
  } else {
    // Where the records end; FinishStreamDigest compares it with the section parsed from the file.
    d->seen.end = d->position;
    d->phase = kStreamRest;
  }
}

}  // namespace

// Each pass of the loop consumes bytes of one phase only; bytes of every phase except the
// signature bytes are fed to the digest afterwards.
bool upq_stream_digest_update(UpqStreamDigest* d, const unsigned char* data, size_t size) {
  while (size > 0) {
    const unsigned char* start = data;
    bool covered = true;
    switch (d->phase) {
      case kStreamFixedHeader:
        if (d->position < kUpqSignatureCountField) {
          // Bytes 0 to 15 pass untouched but are still digested.
          Pass(d, kUpqSignatureCountField - d->position, &data, &size);
        } else if (Gather(d, 4, &data, &size)) {
          // A count above the limit leaves the records unparsed: the parser
          // of the complete file refuses such a section anyway.
          d->announced = upq_load_be32(d->field);
          if (d->announced > kUpqMaxSignatures) {
            d->announced = 0;
          }
          NextRecord(d);
        }
        break;
      case kStreamRecordHeader:
        if (Gather(d, kUpqSignatureHeaderSize, &data, &size)) {
          UpqSignatureSlot& slot = d->seen.slots[d->seen.count++];
          slot.algorithm = upq_load_be32(d->field);
          slot.length = upq_load_be32(d->field + 4);
          // The record's first signature byte; a length of 0 makes NextRecord go straight to the
          // next header.
          slot.offset = d->position;
          d->skip = slot.length;
          NextRecord(d);
        }
        break;
      case kStreamSignatureBytes:
        d->skip -= Pass(d, d->skip, &data, &size);
        // These bytes are the ones left out of the signed message.
        covered = false;
        if (d->skip == 0) {
          NextRecord(d);
        }
        break;
      default:
        Pass(d, size, &data, &size);
        break;
    }
    // Feeds exactly the bytes this pass consumed, [start, data).
    if (covered && data > start &&
        EVP_DigestUpdate(d->context, start, static_cast<size_t>(data - start)) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// The message from a streamed digest, once the section parsed from the
// complete file agrees with the records seen on the way: 0, -1 when they
// differ, -2 when the digest cannot be finished.
static int FinishStreamDigest(UpqStreamDigest* d, const UpqSignatureSection& section,
                              unsigned char message[kUpqSignedMessageSize]) {
  if (!d->context) {
    return -2;
  }
  // The stream must have passed every record and ended with the same records as the parsed
  // section; a stream cut off inside signature bytes gives -1. On -1 the context is kept for the
  // caller to free.
  if (d->phase != kStreamRest || d->seen.count != section.count || d->seen.end != section.end) {
    return -1;
  }
  for (uint32_t i = 0; i < section.count; ++i) {
    const UpqSignatureSlot& a = d->seen.slots[i];
    const UpqSignatureSlot& b = section.slots[i];
    // Slot by slot equality ensures the streamed digest skipped exactly the bytes that will be
    // read as signatures.
    if (a.algorithm != b.algorithm || a.length != b.length || a.offset != b.offset) {
      return -1;
    }
  }
  memcpy(message, kUpqSignatureContext, kUpqSignatureContextSize);
  unsigned int size = 0;
  int result = EVP_DigestFinal_ex(d->context, message + kUpqSignatureContextSize, &size) == 1 &&
                       size == kUpqSignedDigestSize
                   ? 0
                   : -2;
  ERR_clear_error();
  upq_stream_digest_free(d);
  return result;
}

UpqVerifyResult upq_verify_archive(UpqArchive* archive, const UpqKeySet* keys, uint32_t* count,
                                   size_t* slot, size_t* key, UpqStreamDigest* streamed) {
  *count = 0;
  UpqSignatureSection section;
  // Negative means the section is malformed; 0, or a section with no records, means the archive is
  // unsigned.
  int parsed = upq_read_signatures(archive, &section);
  if (parsed < 0) {
    return kUpqSectionMalformed;
  }
  if (parsed == 0 || section.count == 0) {
    return kUpqNotSigned;
  }
  *count = section.count;
  unsigned char message[kUpqSignedMessageSize];
  errno = 0;
  // The streamed digest replaces a second read of the whole file.
  if (streamed) {
    if (int failed = FinishStreamDigest(streamed, section, message)) {
      return failed == -1 ? kUpqSectionMalformed : kUpqCryptoFailure;
    }
  } else if (int failed = upq_signed_message(archive, &section, message)) {
    return failed == -1 ? kUpqArchiveUnreadable : kUpqCryptoFailure;
  }
  for (uint32_t i = 0; i < section.count; ++i) {
    const UpqSignatureSlot& s = section.slots[i];
    if (s.algorithm != kUpqSignatureEd25519 || s.length != kUpqEd25519SignatureSize) {
      continue;  // an algorithm this reader does not know never verifies
    }
    unsigned char signature[kUpqEd25519SignatureSize];
    errno = 0;
    if (upq_read_signature(archive, s, signature, sizeof(signature)) < 0) {
      return kUpqArchiveUnreadable;
    }
    // Every key is tried against every usable slot; with 2 slots and 3 keys, up to 6
    // verifications. The first match sets *slot and *key.
    for (size_t k = 0; k < keys->count; ++k) {
      if (upq_signature_verifies(message, s.algorithm, signature, s.length, keys->keys[k])) {
        *slot = i;
        *key = k;
        return kUpqVerified;
      }
    }
  }
  return kUpqNoSignatureVerifies;
}

// The archive must already reserve exactly `count` Ed25519 slots. Because the message leaves slot
// bytes out, writing signatures into them afterwards keeps it unchanged.
int upq_sign_stream(FILE* file, EVP_PKEY* const* keys, size_t count, char* why, size_t why_size) {
  UpqArchive archive = {file, {}, 0};
  UpqSignatureSection section;
  if (upq_read_signatures(&archive, &section) != 1 || section.count != count) {
    Say(why, why_size, "the archive does not reserve %zu signatures", count);
    return -1;
  }
  for (uint32_t i = 0; i < section.count; ++i) {
    if (section.slots[i].algorithm != kUpqSignatureEd25519 ||
        section.slots[i].length != kUpqEd25519SignatureSize) {
      Say(why, why_size, "signature slot %u is not an Ed25519 slot", i + 1);
      return -1;
    }
  }
  unsigned char message[kUpqSignedMessageSize];
  errno = 0;
  if (int failed = upq_signed_message(&archive, &section, message)) {
    Say(why, why_size, "cannot digest the archive: %s",
        failed == -1 && errno ? strerror(errno) : "libcrypto failed");
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    unsigned char signature[kUpqEd25519SignatureSize];
    size_t size = sizeof(signature);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Key i signs into slot i; each key is checked to be Ed25519 before signing.
    bool ok = context && IsEd25519(keys[i]) &&
              EVP_DigestSignInit(context, nullptr, nullptr, nullptr, keys[i]) == 1 &&
              EVP_DigestSign(context, signature, &size, message, sizeof(message)) == 1 &&
              size == sizeof(signature);
    EVP_MD_CTX_free(context);
    ERR_clear_error();
    if (!ok) {
      Say(why, why_size, "signing with key %zu failed", i + 1);
      return -1;
    }
    // Overwrites the reserved bytes in place, so `file` must be open for update.
    if (fseeko(file, static_cast<off_t>(section.slots[i].offset), SEEK_SET) != 0 ||
        fwrite(signature, 1, size, file) != size) {
      Say(why, why_size, "write error: %s", strerror(errno));
      return -1;
    }
  }
  // Buffered writes are flushed here so that their errors are reported before success is returned.
  if (fflush(file) != 0) {
    Say(why, why_size, "write error: %s", strerror(errno));
    return -1;
  }
  return 0;
}
