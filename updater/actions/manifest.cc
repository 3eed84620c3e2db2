// Manifest parsing, the precomplete list, recursive removals and the run of
// the action list.
#include "updater/actions/manifest.h"

#include <errno.h>
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "updater/actions/action_list.h"
#include "updater/actions/file_actions.h"
#include "updater/actions/group_action.h"
#include "updater/actions/patch_actions.h"
#include "updater/formats/group_format.h"
#include "updater/formats/upq.h"
#include "updater/fs.h"
#include "updater/log.h"
#include "updater/result.h"
#include "updater/state.h"
#include "updater/update_record.h"

namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next line at *cursor, terminated in place, or null at the end of the
// text. Runs of line ends separate lines, so no line is empty.
char* NextLine(char** cursor) {
  char* line = *cursor;
  while (IsLineEnd(*line)) {
    ++line;
  }
  if (!*line) {
    *cursor = line;
    return nullptr;
  }
  char* end = line;
  while (*end && !IsLineEnd(*end)) {
    ++end;
  }
  if (*end) {
    *end++ = '\0';
  }
  *cursor = end;
  return line;
}

// Splits a line (leading blanks already skipped) into its keyword and the
// argument text after the one blank or tab that ends the keyword (null when
// the keyword ends the line).
char* CutKeyword(char* line, char** arguments) {
  char* end = line;
  while (*end && !IsBlank(*end)) {
    ++end;
  }
  if (*end) {
    *end = '\0';
    *arguments = end + 1;
  } else {
    *arguments = nullptr;
  }
  return line;
}

char* SkipBlanks(char* text) {
  while (IsBlank(*text)) {
    ++text;
  }
  return text;
}

// Parses an action's arguments and appends it; deletes it on failure.
int AppendParsed(UpdateAction* action, char* arguments, ActionList* list) {
  int rv = action->Parse(arguments);
  if (rv) {
    delete action;
    return rv;
  }
  list->Append(action);
  return 0;
}

UpdateAction* CreateAction(const char* keyword) {
  if (strcmp(keyword, "remove") == 0) return new RemoveAction();
  if (strcmp(keyword, "rmdir") == 0) return new RmdirAction();
  if (strcmp(keyword, "add") == 0) return new AddAction();
  if (strcmp(keyword, "add-if") == 0) return new AddIfAction();
  if (strcmp(keyword, "add-if-not") == 0) return new AddIfNotAction();
  if (strcmp(keyword, "patch") == 0) return new PatchAction();
  if (strcmp(keyword, "patch-if") == 0) return new PatchIfAction();
  if (strcmp(keyword, "group") == 0) return new GroupAction();
  return nullptr;
}

// Queues the removal of one walked entry (a file, or a directory after its
// contents).
int QueueEntry(FTSENT* entry, bool is_dir, ActionList* list) {
  char path[kMaxPath];
  snprintf(path, sizeof(path), is_dir ? "%s/" : "%s", entry->fts_accpath);
  const char* target = GetTargetDir();
  size_t target_length = strlen(target);
  const char* relative = path;
  if (path[0] == '/' && strlen(path) > target_length) {
    relative = path + target_length + 1;
  }
  size_t length = strlen(relative);
  char* quoted = static_cast<char*>(malloc(length + 3));
  if (!quoted) {
    return kRemoveTreeNoMemory;
  }
  snprintf(quoted, length + 3, "\"%s\"", relative);
  UpdateAction* action = is_dir ? static_cast<UpdateAction*>(new RmdirAction())
                                : static_cast<UpdateAction*>(new RemoveAction());
  int rv = action->Parse(quoted);
  free(quoted);
  if (rv) {
    delete action;
    return rv;
  }
  list->Append(action);
  return 0;
}

// Executes a prepared list, puts the new files in place and finishes it. A
// normal update first records durably what it is about to change; every new
// file is written beside its target and flushed before the first is put in
// place, and the record is marked committed once they all are, before the
// backups go. A failure rolls back through the record, in the order the
// repair of an interrupted run uses (updater/record_repair.h).
int RunRecorded(ActionList* list, UpdateRecord* record) {
  // Nothing reads the archive after Execute. Closing it before the flushes
  // that follow lets the file system drop the run's private copy of it
  // (a signed installation's) instead of writing it out.
  if (gStagedUpdate) {
    int rv = list->Execute();
    gArchiveReader.Close();
    if (rv == 0) {
      rv = list->Place();
    }
    list->Finish(rv);
    return rv;
  }
  for (UpdateAction* action = list->first(); action; action = action->next) {
    action->AddToRecord(record);
  }
  int rv = record->Write();
  if (rv == 0) {
    rv = list->Execute();
    gArchiveReader.Close();
    if (rv == 0) {
      rv = record->FlushNewFiles();
      if (rv) {
        LOG("### execution failed");
      }
    }
    if (rv == 0) {
      rv = list->Place();
    }
    if (rv == 0) {
      rv = record->Commit();
      if (rv) {
        LOG("### execution failed");
      }
    }
    if (rv) {
      record->RollBack();
    }
  }
  list->Finish(rv);
  record->End(rv);
  return rv;
}

// The features this updater has, as an archive names them on its "needs"
// line.
const char* const kFeatures[] = {kGroupFeature, kGroup2Feature};

// The "needs" line: one or more quoted feature names. 0, 5 when it names
// none, or kUpdateNeedsNewerUpdater for the first one this updater lacks.
int CheckNeeds(char* arguments) {
  int count = 0;
  while (char* feature = get_quoted_value(&arguments)) {
    ++count;
    bool known = false;
    for (const char* have : kFeatures) {
      known = known || strcmp(feature, have) == 0;
    }
    if (!known) {
      LOG("DoUpdate: this updater lacks a feature the archive needs: %s", feature);
      return kUpdateNeedsNewerUpdater;
    }
    // The separator between two values.
    while (arguments && (*arguments == ' ' || *arguments == '\t')) {
      ++arguments;
    }
    if (arguments && !*arguments) {
      arguments = nullptr;
    }
  }
  if (count == 0) {
    LOG("DoUpdate: the needs line names no feature");
    return kManifestParseError;
  }
  return 0;
}

}  // namespace

char* GetManifestContents(const char* path) {
  FILE* file = fopen(path, "rb");
  if (!file) {
    LOG("GetManifestContents: error opening manifest file: %s", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    LOG("GetManifestContents: error stating manifest file: %s", path);
    fclose(file);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) {
    fclose(file);
    return nullptr;
  }
  if (size && fread(text, 1, size, file) != size) {
    LOG("GetManifestContents: error reading manifest file: %s", path);
    free(text);
    fclose(file);
    return nullptr;
  }
  text[size] = '\0';
  fclose(file);
  return text;
}

int AddPreCompleteActions(ActionList* list) {
  char path[kMaxPath];
  snprintf(path, sizeof(path), "%s/precomplete", GetTargetDir());
  char* text = GetManifestContents(path);
  if (!text) {
    LOG("AddPreCompleteActions: error getting contents of precomplete manifest");
    return 0;
  }
  // The removals copy their paths, so the text can go at the end.
  int rv = 0;
  char* cursor = text;
  while (char* line = NextLine(&cursor)) {
    if (line[0] == '#') {
      continue;
    }
    line = SkipBlanks(line);
    if (!*line) {
      LOG("AddPreCompleteActions: token not found in manifest");
      rv = kManifestParseError;
      break;
    }
    char* arguments;
    char* keyword = CutKeyword(line, &arguments);
    if (strcmp(keyword, "remove-cc") == 0) {
      continue;
    }
    if (strcmp(keyword, "remove") == 0) {
      rv = AppendParsed(new RemoveAction(), arguments, list);
    } else if (strcmp(keyword, "rmdir") == 0) {
      rv = AppendParsed(new RmdirAction(), arguments, list);
    } else {
      LOG("AddPreCompleteActions: unknown token: %s", keyword);
      rv = kManifestParseError;
    }
    if (rv) {
      break;
    }
  }
  free(text);
  return rv;
}

int add_dir_entries(const char* dirpath, ActionList* list) {
  char searchpath[kMaxPath];
  snprintf(searchpath, sizeof(searchpath), "%s/%s", GetTargetDir(), dirpath);
  // Drop the trailing slash.
  size_t length = strlen(searchpath);
  if (length) {
    searchpath[length - 1] = '\0';
  }
  char* const roots[] = {searchpath, nullptr};
  FTS* walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
  if (!walk) {
    return kRemoveTreeWalkFailed;
  }
  int rv = 0;
  FTSENT* entry;
  while (rv == 0 && (entry = fts_read(walk))) {
    switch (entry->fts_info) {
      case FTS_DEFAULT:
      case FTS_SL:
      case FTS_SLNONE:
        LOG("add_dir_entries: found a non-standard file: %s", entry->fts_path);
        [[fallthrough]];
      case FTS_F:
      case FTS_NSOK:
        rv = QueueEntry(entry, false, list);
        break;
      case FTS_DP:
        rv = QueueEntry(entry, true, list);
        break;
      case FTS_D:
      case FTS_DOT:
      case FTS_INIT:
      case FTS_W:
        break;
      case FTS_DNR:
      case FTS_NS:
        if (entry->fts_errno == ENOENT) {
          break;
        }
        [[fallthrough]];
      case FTS_ERR:
        LOG("add_dir_entries: fts_read() error: %s, err: %d", entry->fts_path, entry->fts_errno);
        rv = kRemoveTreeWalkFailed;
        break;
      case FTS_DC:
        LOG("add_dir_entries: fts_read() returned FT_DC: %s", entry->fts_path);
        rv = kRemoveTreeWalkFailed;
        break;
      default:
        break;
    }
  }
  fts_close(walk);
  return rv;
}

int ParseManifest(char* text, ActionList* list) {
  bool first_line = true;
  bool type_line = false;  // the previous line was the type line
  char* cursor = text;
  while (char* line = NextLine(&cursor)) {
    if (line[0] == '#') {
      continue;
    }
    line = SkipBlanks(line);
    if (!*line) {
      LOG("DoUpdate: token not found in manifest");
      return kManifestParseError;
    }
    char* arguments;
    char* keyword = CutKeyword(line, &arguments);

    // The line right after the type line may state what the archive needs;
    // an updater that lacks it stops here, before anything changes.
    bool after_type = type_line;
    type_line = false;
    if (after_type && strcmp(keyword, "needs") == 0) {
      int rv = CheckNeeds(arguments);
      if (rv) {
        return rv;
      }
      continue;
    }

    if (first_line) {
      first_line = false;
      if (strcmp(keyword, "type") == 0) {
        type_line = true;
        char* type = get_quoted_value(&arguments);
        LOG("UPDATE TYPE %s", type ? type : "");
        if (type && strcmp(type, "complete") == 0) {
          int rv = AddPreCompleteActions(list);
          if (rv) {
            return rv;
          }
        }
        continue;
      }
    }

    if (strcmp(keyword, "rmrfdir") == 0) {
      char* dir = get_quoted_value(&arguments);
      if (!dir || dir[strlen(dir) - 1] != '/') {
        return kManifestParseError;
      }
      int rv = add_dir_entries(dir, list);
      if (rv) {
        return rv;
      }
      continue;
    }

    UpdateAction* action = CreateAction(keyword);
    if (!action) {
      LOG("DoUpdate: unknown token: %s", keyword);
      return kManifestParseError;
    }
    int rv = AppendParsed(action, arguments, list);
    if (rv) {
      return rv;
    }
  }
  return 0;
}

int ApplyManifest(UpdateRecord* record) {
  char manifest[kMaxPath];
  snprintf(manifest, sizeof(manifest), "%s/updating/update.manifest", gWorkingDir);
  // A scratch directory that cannot be made shows as the extraction's own
  // failure just below.
  (void)ensure_parent_dir(manifest);

  int rv = gArchiveReader.ExtractToPath("updatev3.manifest", manifest);
  if (rv) {
    rv = gArchiveReader.ExtractToPath("updatev2.manifest", manifest);
    if (rv) {
      LOG("DoUpdate: error extracting manifest file");
      return rv;
    }
  }

  char* text = GetManifestContents(manifest);
  remove(manifest);
  if (!text) {
    LOG("DoUpdate: error opening manifest file: %s", manifest);
    return kArchiveReadFailed;
  }

  // The patch actions point into the text: it goes after the list.
  {
    ActionList list;
    {
      // Nothing changes before the prepare pass ends.
      TargetPathMemo memo;
      rv = ParseManifest(text, &list);
      if (rv == 0) {
        rv = list.Prepare();
      }
    }
    if (rv == 0) {
      if (record || gStagedUpdate) {
        rv = RunRecorded(&list, record);
      } else {
        // Driven without a run (tests): a record of its own, released at
        // once.
        UpdateRecord own(GetTargetDir());
        rv = RunRecorded(&list, &own);
        if (own.phase() == UpdateRecord::Phase::kEnded) {
          own.Release();
        }
      }
    }
  }
  free(text);
  return rv;
}
