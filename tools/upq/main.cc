// upq: the publisher's tool for update archives. Creates an archive from
// files, lists it, and extracts it through the same reader the updater uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/upq/upq_tool.h"
#include "updater/formats/upq_signature.h"
#include "updater/formats/upq_writer.h"

using namespace upq_tool;

namespace {

const char kUsage[] =
    "Usage: upq -c ARCHIVE [-C DIR] [OPTIONS] FILE...\n"
    "       upq -c ARCHIVE [-C DIR] [OPTIONS] --list LIST [FILE...]\n"
    "       upq --encode OUTDIR [-C DIR] [OPTIONS] --list LIST\n"
    "       upq -t ARCHIVE [-v] [--keys KEYS.pem]\n"
    "       upq -t ARCHIVE --filters [--keys KEYS.pem]\n"
    "       upq -x ARCHIVE [-C DIR] [NAME...]\n"
    "       upq --verify KEYS.pem ARCHIVE\n"
    "\n"
    "  -c ARCHIVE   create ARCHIVE from FILEs (paths relative to DIR; a directory\n"
    "               adds every regular file below it). Entry names are the\n"
    "               relative paths, modes the files' permission bits.\n"
    "  -t ARCHIVE   list the entries: mode, stored size, name\n"
    "  -x ARCHIVE   extract the named entries, or all, below DIR\n"
    "  --encode OUTDIR\n"
    "               encode each entry of LIST into OUTDIR/NAME as the .xz stream\n"
    "               an archive would store, and print a line for each: stored\n"
    "               size, original size, number of the chosen encoding, name\n"
    "  -C DIR       directory to read files from or extract into (default .)\n"
    "  --verify KEYS.pem ARCHIVE\n"
    "               exit 0 only when a signature of ARCHIVE verifies with one of\n"
    "               the Ed25519 public keys of KEYS.pem; prints which key\n"
    "               (SHA-256 of its DER SubjectPublicKeyInfo)\n"
    "\n"
    "Create options:\n"
    "  --x86                 x86 BCJ filter before LZMA2 (for executables)\n"
    "  --check=CHECK         integrity check: none, crc32 or crc64 (default)\n"
    "  -0 ... -9             compression preset (default 6); -e for extreme\n"
    "                        (also -0e ... -9e)\n"
    "  --dict=BYTES|fit      LZMA2 dictionary (4096 to 67108864 bytes); fit:\n"
    "                        the preset's, cut to the smallest that holds the entry\n"
    "  --lc=N --lp=N --pb=N  LZMA2 literal context, literal position and position\n"
    "                        bits (0-4 each, lc + lp at most 4)\n"
    "  --stored              the files are .xz streams already: store them as they\n"
    "                        are, once the updater's decoder has read them whole\n"
    "  --list LIST           more entries, one a line: encodings, a tab, the name\n"
    "                        (relative to DIR). Encodings are separated by '|',\n"
    "                        each a space-separated list of the options above over\n"
    "                        those of the command line; every encoding is tried\n"
    "                        and the smallest stream kept. A line without a tab is\n"
    "                        a name with the command line's options.\n"
    "  -T N                  encoder threads (default 1, 0: one per processor)\n"
    "  --channel=NAME        write a product-information block with this\n"
    "  --product-version=V   channel name (63 bytes) and version (31 bytes)\n"
    "  --sign KEY.pem        sign with this Ed25519 private key (PEM); repeat\n"
    "                        for up to 8 signatures\n"
    "List options:\n"
    "  -v                    also decode every entry: decoded size, product info\n"
    "  --filters             also decode every entry, and show its filters after\n"
    "                        the decoded size: mode, stored, decoded, filters, name\n"
    "  --keys KEYS.pem       name the key that verifies each signature\n"
    "  --help                show this text\n";

}  // namespace

int main(int argc, char** argv) {
  char mode = 0;
  const char* archive = nullptr;
  std::string dir = ".";
  bool verbose = false;
  bool filters = false;
  Encoding encoding;
  UpqWriterOptions options;
  const char* list = nullptr;
  std::vector<std::string> sign_keys;
  const char* key_file = nullptr;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      operands.push_back(arg);
      continue;
    }
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else if (strcmp(arg, "-c") == 0 || strcmp(arg, "-t") == 0 || strcmp(arg, "-x") == 0 ||
               strcmp(arg, "--encode") == 0) {
      if (mode == 'V') return Usage("--verify goes alone");
      if (mode) return Usage("only one of -c, -t and -x");
      mode = arg[1] == '-' ? 'E' : arg[1];
      archive = value();
      if (!archive)
        return Usage(mode == 'E' ? "missing directory after --encode" : "missing archive name");
    } else if (strcmp(arg, "--list") == 0) {
      list = value();
      if (!list) return Usage("missing list file after --list");
    } else if (strcmp(arg, "--filters") == 0) {
      filters = true;
    } else if (strcmp(arg, "--verify") == 0) {
      if (mode) return Usage("--verify goes alone");
      mode = 'V';
      key_file = value();
      if (!key_file) return Usage("missing key file after --verify");
    } else if (strcmp(arg, "--sign") == 0) {
      const char* key = value();
      if (!key) return Usage("missing key file after --sign");
      if (sign_keys.size() == kUpqMaxSignatures) return Usage("at most 8 --sign keys");
      sign_keys.push_back(key);
    } else if (strcmp(arg, "--keys") == 0) {
      key_file = value();
      if (!key_file) return Usage("missing key file after --keys");
    } else if (strcmp(arg, "-C") == 0) {
      const char* d = value();
      if (!d) return Usage("missing directory after -C");
      dir = d;
    } else if (strcmp(arg, "-T") == 0) {
      const char* n = value();
      char* end;
      unsigned long threads = n ? strtoul(n, &end, 10) : 0;
      if (!n || !*n || *end || threads > 1024) return Usage("-T takes a thread count");
      encoding.options.threads = static_cast<uint32_t>(threads);
    } else if (strcmp(arg, "-v") == 0) {
      verbose = true;
    } else if (const char* why = nullptr;
               OptionResult r = ApplyEncodingOption(arg, &encoding, &why)) {
      if (r == kBadValue) return Usage(why);
    } else if (strncmp(arg, "--channel=", 10) == 0) {
      options.channel = arg + 10;
    } else if (strncmp(arg, "--product-version=", 18) == 0) {
      options.version = arg + 18;
    } else {
      fprintf(stderr, "upq: unknown option %s (see upq --help)\n", arg);
      return 2;
    }
  }
  {
    // The header's fields stay; the encoding's are the command line's.
    UpqWriterOptions resolved = encoding.Resolved();
    resolved.channel = options.channel;
    resolved.version = options.version;
    options = resolved;
  }
  if (!sign_keys.empty() && mode != 'c') return Usage("--sign goes with -c");
  if (list && mode != 'c' && mode != 'E') return Usage("--list goes with -c or --encode");
  if (key_file && mode != 't' && mode != 'V') return Usage("--keys goes with -t");
  switch (mode) {
    case 'c':
      return Create(archive, dir, operands, encoding, options, list, sign_keys);
    case 'E':
      if (!operands.empty()) return Usage("--encode takes its entries from --list");
      return EncodeEntries(archive, dir, encoding, list);
    case 't':
      if (!operands.empty()) return Usage("-t takes no names");
      return List(archive, verbose, filters, key_file);
    case 'V':
      if (operands.size() != 1) return Usage("--verify takes one archive");
      return Verify(key_file, operands[0].c_str());
    case 'x':
      return Extract(archive, dir, operands);
    default:
      return Usage("one of -c, -t or -x is needed");
  }
}
