// upq's private keys: loading the --sign keys with their passphrases, and
// --fingerprint.
//
// A protected key takes its passphrase from --passphrase-file (one a line,
// for the protected keys in the order given; the last line serves the keys
// after it) or, when standard input is a terminal, from a prompt on it with
// echo off. Without either it is refused as protected, before any work.
#include <openssl/evp.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq_signature.h"

namespace upq_tool {
namespace {

struct Passphrases {
  const char* file = nullptr;
  bool loaded = false;
  std::vector<std::string> lines;
  size_t next = 0;
  bool unavailable = false;  // neither a file nor a terminal
  std::string error;         // why the file could not be used
};

bool LoadPassphraseFile(Passphrases* p) {
  p->loaded = true;
  const bool from_stdin = strcmp(p->file, "-") == 0;
  FILE* f = from_stdin ? stdin : fopen(p->file, "rb");
  if (!f) {
    p->error = std::string(p->file) + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  bool failed = ferror(f);
  if (!from_stdin) fclose(f);
  if (failed) {
    p->error = std::string(p->file) + ": read error";
    return false;
  }
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    p->lines.push_back(line);
    pos = end + 1;
  }
  if (p->lines.empty()) {
    p->error = std::string(p->file) + ": holds no passphrase";
    return false;
  }
  return true;
}

// Reads a line from the terminal on standard input with echo off.
bool Prompt(const char* path, std::string* line) {
  fprintf(stderr, "Passphrase for %s: ", path);
  fflush(stderr);
  termios saved;
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  line->clear();
  bool ok = false;
  for (;;) {
    char c;
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    line->push_back(c);
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  fputc('\n', stderr);
  return ok;
}

int SupplyPassphrase(void* context, const char* path, char* buffer, size_t capacity) {
  auto* p = static_cast<Passphrases*>(context);
  std::string passphrase;
  if (p->file) {
    if (!p->loaded && !LoadPassphraseFile(p)) return -1;
    if (p->lines.empty()) return -1;
    passphrase = p->lines[std::min(p->next, p->lines.size() - 1)];
    ++p->next;
  } else if (isatty(STDIN_FILENO)) {
    if (!Prompt(path, &passphrase)) return -1;
  } else {
    p->unavailable = true;
    return -1;
  }
  if (passphrase.size() > capacity) return -1;
  memcpy(buffer, passphrase.data(), passphrase.size());
  return static_cast<int>(passphrase.size());
}

// Loads one private key; one line on failure.
EVP_PKEY* LoadPrivateKey(const char* path, Passphrases* passphrases) {
  char why[512];
  EVP_PKEY* key = upq_load_private_key(path, why, sizeof(why), SupplyPassphrase, passphrases);
  if (key) return key;
  if (!passphrases->error.empty()) {
    Fail("%s", passphrases->error.c_str());
  } else if (passphrases->unavailable) {
    Fail(
        "%s: the private key is protected by a passphrase; give it with --passphrase-file FILE "
        "or run on a terminal",
        path);
  } else {
    Fail("%s", why);
  }
  return nullptr;
}

}  // namespace

int LoadSigningKeys(const Settings& settings, std::vector<EVP_PKEY*>* keys) {
  if (settings.sign_keys.empty()) return 0;
  if (!upq_crypto_init()) return Fail("libcrypto could not be initialised");
  Passphrases passphrases;
  passphrases.file = settings.passphrase_file;
  for (const std::string& file : settings.sign_keys) {
    EVP_PKEY* key = LoadPrivateKey(file.c_str(), &passphrases);
    if (!key) return 1;
    keys->push_back(key);
  }
  return 0;
}

int PrintFingerprints(const std::vector<std::string>& files, const Settings& settings) {
  if (files.empty()) return Usage("--fingerprint takes one or more key files");
  if (!upq_crypto_init()) return Fail("libcrypto could not be initialised");
  Passphrases passphrases;
  passphrases.file = settings.passphrase_file;
  for (const std::string& file : files) {
    // A private key by its PEM label; anything else is read as public keys.
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) return Fail("%s: %s", file.c_str(), strerror(errno));
    char head[4096];
    size_t n = fread(head, 1, sizeof(head) - 1, f);
    fclose(f);
    head[n] = '\0';
    std::vector<EVP_PKEY*> keys;
    UpqKeySet public_keys = {};
    if (strstr(head, "PRIVATE KEY-----")) {
      EVP_PKEY* key = LoadPrivateKey(file.c_str(), &passphrases);
      if (!key) return 1;
      keys.push_back(key);
    } else {
      if (LoadKeys(file.c_str(), &public_keys) != 0) return 1;
      keys.assign(public_keys.keys, public_keys.keys + public_keys.count);
    }
    int status = 0;
    for (EVP_PKEY* key : keys) {
      char fingerprint[65];
      if (!upq_key_fingerprint(key, fingerprint)) {
        status = Fail("%s: cannot encode the public key", file.c_str());
        break;
      }
      printf("%s: sha256:%s\n", file.c_str(), fingerprint);
    }
    if (public_keys.count) {
      upq_free_keys(&public_keys);
    } else {
      for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
    }
    if (status) return status;
  }
  if (fflush(stdout) != 0) return Fail("writing the fingerprints: %s", strerror(errno));
  return 0;
}

}  // namespace upq_tool
