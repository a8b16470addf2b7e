// The backup's copy from its creation to its name, on the platform's own
// calls: it goes with the process, however the run ends, until it is given
// the backup's name.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform.h"

// The copy's own name is the backup's, a dot and this many more characters.
const size_t TEMPORARY_SUFFIX_LENGTH = 10;  // ".tmp" and six hexadecimal digits
// The longest name that nearly every file system holds: bytes on Linux,
// UTF-16 units on Windows (never more than the UTF-8 bytes).
const size_t NAME_LIMIT = 255;
// Names tried before the directory is taken to be full of others' files.
const int NAME_ATTEMPTS = 100;

void clear_copy(backup_copy *copy)
{
    copy->file = NO_FILE;
    copy->temporary_path[0] = '\0';
    copy->unnamed = copy->doomed = false;
}

// Names beside the backup's, tried in turn until one is free. A backup
// name close to the file system's limit leaves no room for the suffix, so
// then only as much of it is kept as leaves room, and never part of a
// UTF-8 character, which Windows could not convert.
static void next_temporary_name(backup_copy *copy, const char *backup_path, unsigned long *tag)
{
    *tag = *tag * 1103515245UL + 12345UL;
    size_t start = name_start_of(backup_path);
    size_t kept = strlen(backup_path);
    if (kept - start > NAME_LIMIT - TEMPORARY_SUFFIX_LENGTH) {
        kept = start + (NAME_LIMIT - TEMPORARY_SUFFIX_LENGTH);
        while (kept > start && (static_cast<unsigned char>(backup_path[kept]) & 0xC0) == 0x80)
            kept--;
    }
    snprintf(copy->temporary_path, sizeof copy->temporary_path, "%.*s.tmp%06lx",
             static_cast<int>(kept), backup_path, (*tag >> 8) & 0xFFFFFF);
}

static unsigned long first_tag()
{
    unsigned long tag = 0;
    return static_cast<unsigned long>(time(nullptr)) ^
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&tag) >> 4);
}

// A new file beside the backup's name, never an existing one: a name that
// someone else made (a link to a file elsewhere, say) is never written
// through, and an earlier backup stays whole until the copy is. Where the
// file system allows, the copy has no name until it is complete, so that
// not even a kill leaves a part of it behind.
bool begin_copy(backup_copy *copy, const char *backup_path, uint32_t permissions)
{
    copy->temporary_path[0] = '\0';
    copy->file = create_unnamed(backup_path, permissions);
    copy->unnamed = copy->file != NO_FILE;
    if (copy->unnamed)
        return true;
    unsigned long tag = first_tag();
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        next_temporary_name(copy, backup_path, &tag);
        bool taken = false;
        copy->file = create_exclusive(copy->temporary_path, permissions, &taken);
        if (copy->file != NO_FILE) {
            copy->doomed = doom_file(copy->file);
            return true;
        }
        if (!taken)
            break;
    }
    copy->temporary_path[0] = '\0';
    return false;
}

// Where nothing was at the backup's name the unnamed copy is linked there
// directly, which never replaces anything: no other name appears at all.
// Otherwise it gets a name of its own beside the backup's, which the
// rename then moves over whatever is there.
static rename_result name_copy(backup_copy *copy, const char *backup_path, bool backup_exists, bool *published)
{
    bool taken = false;
    rename_result named = RENAME_REFUSED;
    if (!backup_exists) {
        named = name_unnamed(copy->file, backup_path, &taken);
        *published = named == RENAME_DONE;
    }
    // Something that came to the backup's name since it was looked at is
    // replaced as an existing backup would be.
    unsigned long tag = first_tag();
    for (int attempt = 0; !*published && (backup_exists || taken) && attempt < NAME_ATTEMPTS; attempt++) {
        next_temporary_name(copy, backup_path, &tag);
        named = name_unnamed(copy->file, copy->temporary_path, &taken);
        if (named == RENAME_DONE || !taken)
            break;
    }
    if (named == RENAME_DONE)
        copy->unnamed = false;
    if (named != RENAME_DONE || *published)
        copy->temporary_path[0] = '\0';
    return named;
}

rename_result publish_copy(backup_copy *copy, const char *backup_path, bool backup_exists)
{
    bool published = false;
    if (copy->unnamed) {
        rename_result named = name_copy(copy, backup_path, backup_exists, &published);
        if (named != RENAME_DONE)
            return named;
    }
    if (copy->doomed) {
        if (!spare_file(copy->file))
            return RENAME_FAILED;
        copy->doomed = false;
    }
    bool closed = close_file(copy->file);
    copy->file = NO_FILE;
    if (!closed)
        return RENAME_FAILED;
    rename_result renamed = published ? RENAME_DONE : rename_over(copy->temporary_path, backup_path);
    if (renamed == RENAME_DONE)
        copy->temporary_path[0] = '\0';
    return renamed;
}

bool discard_copy(backup_copy *copy)
{
    if (copy->file != NO_FILE)
        close_file(copy->file);
    copy->file = NO_FILE;
    bool removed = true;
    // A doomed copy went when it was closed; an unnamed one has no name.
    if (copy->temporary_path[0] != '\0' && !copy->doomed)
        removed = remove_name(copy->temporary_path);
    copy->unnamed = copy->doomed = false;
    return removed;
}
