#include "platform.h"

#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

// The rest of the program works on UTF-8 byte strings (names, arguments,
// typed lines, messages) and Windows on UTF-16: every conversion is here.

// The UTF-16 form of a UTF-8 string, to be freed; nullptr when it is not
// UTF-8 (such a name could only lead to some other file) or memory is short.
static wchar_t *wide_text(const char *text)
{
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (count <= 0)
        return nullptr;
    wchar_t *wide = static_cast<wchar_t *>(malloc(static_cast<size_t>(count) * sizeof(wchar_t)));
    if (wide == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, count) != count) {
        free(wide);
        return nullptr;
    }
    return wide;
}

// The UTF-8 form of a UTF-16 string, to be freed; nullptr when memory is short.
static char *utf8_text(const wchar_t *wide)
{
    int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return nullptr;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(count)));
    if (text == nullptr)
        return nullptr;
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, count, nullptr, nullptr) != count) {
        free(text);
        return nullptr;
    }
    return text;
}

static os_error kept_error;

// Keeps the last error as the cause of the failure that the caller reports next.
static bool failed()
{
    kept_error = GetLastError();
    return false;
}

os_error last_failure()
{
    return kept_error;
}

// No system error code has this value.
const os_error NOT_REGULAR = 0x7FFF0001;

os_error not_regular_error()
{
    return NOT_REGULAR;
}

const char *describe_error(os_error error)
{
    static char text[1024];
    if (error == NOT_REGULAR)
        return "Not a regular file";
    wchar_t *wide = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<wchar_t *>(&wide), 0, nullptr);
    int written = 0;
    if (length > 0 && wide != nullptr)
        written = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text, sizeof text - 1, nullptr,
                                      nullptr);
    if (wide != nullptr)
        LocalFree(wide);
    if (written <= 0) {
        // A code the system has no text for: its number is all there is.
        snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
        return text;
    }
    // The system's sentences end with a period and a line end; a message
    // of this program goes on after the cause.
    while (written > 0 && (text[written - 1] == '\n' || text[written - 1] == '\r' ||
                           text[written - 1] == ' ' || text[written - 1] == '.'))
        written--;
    text[written] = '\0';
    return text;
}

os_error directory_error()
{
    // What CreateFileW says of a directory opened as a file.
    return ERROR_ACCESS_DENIED;
}

os_error memory_error()
{
    return ERROR_NOT_ENOUGH_MEMORY;
}

static bool starts_with(const wchar_t *text, const wchar_t *prefix)
{
    return wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

static bool is_separator(wchar_t unit)
{
    return unit == L'\\' || unit == L'/';
}

// A full path from the root of a drive or share (or of the current drive).
static bool is_rooted(const wchar_t *path)
{
    if (is_separator(path[0]))
        return true;
    return ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
           is_separator(path[2]);
}

// Past this many UTF-16 units a name no longer fits the 260 of MAX_PATH
// with certainty; the extended form has no such limit.
const size_t SHORT_PATH_LIMIT = 248;

// The name Windows is given for a path, to be freed; nullptr on failure,
// with the reason in GetLastError. Short relative names go as they are. A
// rooted name, or one whose full form is long, goes as that full form with
// the \\?\ prefix, which lifts the limit of 260 but also turns off the
// clean-up of "." and ".." and of '/', so GetFullPathNameW does that first.
static wchar_t *windows_path(const char *path)
{
    wchar_t *given = wide_text(path);
    if (given == nullptr)
        return nullptr;
    // Already in the extended or the device namespace: the user meant it.
    if (starts_with(given, L"\\\\?\\") || starts_with(given, L"\\\\.\\") || given[0] == L'\0')
        return given;
    DWORD needed = GetFullPathNameW(given, 0, nullptr, nullptr);
    if (needed == 0)
        return given;  // CreateFileW will say what is wrong with it
    const size_t PREFIX = 8;  // \\?\UNC\ is the longer prefix
    wchar_t *full = static_cast<wchar_t *>(malloc((PREFIX + needed) * sizeof(wchar_t)));
    if (full == nullptr) {
        free(given);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD length = GetFullPathNameW(given, needed, full + PREFIX, nullptr);
    if (length == 0 || length >= needed || (!is_rooted(given) && length < SHORT_PATH_LIMIT)) {
        free(full);
        return given;
    }
    free(given);
    wchar_t *name = full + PREFIX;
    if (starts_with(name, L"\\\\?\\") || starts_with(name, L"\\\\.\\")) {
        // A device name such as NUL, which the full form turns into \\.\NUL.
        memmove(full, name, (length + 1) * sizeof(wchar_t));
    } else if (starts_with(name, L"\\\\")) {
        // \\server\share\... becomes \\?\UNC\server\share\...
        memmove(full + 8, name + 2, (length - 1) * sizeof(wchar_t));
        memcpy(full, L"\\\\?\\UNC\\", 8 * sizeof(wchar_t));
    } else {
        memmove(full + 4, name, (length + 1) * sizeof(wchar_t));
        memcpy(full, L"\\\\?\\", 4 * sizeof(wchar_t));
    }
    return full;
}

// Shared for reading, writing and deleting: only the file of a real run
// keeps others out (open_for_editing); that someone changed any file is
// found by comparing its status.
const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static HANDLE open_shared(const char *path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    wchar_t *name = windows_path(path);
    if (name == nullptr) {
        failed();
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(name, access, share, nullptr, creation, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        failed();
    free(name);
    SetLastError(kept_error);
    return file;
}

static HANDLE open_path(const char *path, DWORD access, DWORD creation, DWORD flags)
{
    return open_shared(path, access, SHARE_ALL, creation, flags);
}

static os_file file_of(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? NO_FILE : reinterpret_cast<os_file>(handle);
}

static HANDLE handle_of(os_file file)
{
    return reinterpret_cast<HANDLE>(file);
}

// FILETIME counts 100 ns steps from 1601-01-01, this many seconds before 1970.
const int64_t STEPS_PER_SECOND = 10000000;
const int64_t SECONDS_1601_TO_1970 = INT64_C(11644473600);

static file_time time_of(const FILETIME &stamp)
{
    // Counted from 1601, so never negative: the division rounds down also
    // for times before 1970.
    uint64_t steps = (static_cast<uint64_t>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime;
    file_time time;
    time.seconds = static_cast<int64_t>(steps / STEPS_PER_SECOND) - SECONDS_1601_TO_1970;
    time.nanoseconds = static_cast<uint32_t>(steps % STEPS_PER_SECOND * 100);
    return time;
}

// False for a time that Windows cannot be given: before 1601, past the
// range, or 1601-01-01 itself, which SetFileTime takes as "leave alone".
static bool filetime_of(const file_time &time, FILETIME *stamp)
{
    const int64_t MAX_SECONDS = INT64_MAX / STEPS_PER_SECOND - SECONDS_1601_TO_1970 - 1;
    if (time.seconds < -SECONDS_1601_TO_1970 || time.seconds > MAX_SECONDS || time.nanoseconds >= 1000000000)
        return false;
    int64_t steps = (time.seconds + SECONDS_1601_TO_1970) * STEPS_PER_SECOND + time.nanoseconds / 100;
    if (steps == 0)
        return false;
    stamp->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(steps) & 0xFFFFFFFF);
    stamp->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(steps) >> 32);
    return true;
}

bool handle_status(os_file file, file_status *status)
{
    HANDLE handle = handle_of(file);
    memset(status, 0, sizeof *status);
    // A file or directory on a disk answers these queries; so may a pipe,
    // which GetNamedPipeInfo tells apart. A console or a device such as
    // NUL does not answer them, and only then is GetFileType asked what the
    // handle is: under wine it reads a file to answer, which moves the
    // access time of a file that this program must leave alone.
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO basic;
    bool informed = GetFileInformationByHandle(handle, &information) &&
                    GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic);
    bool other;
    if (informed) {
        other = GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr) != 0;
    } else {
        SetLastError(NO_ERROR);
        DWORD type = GetFileType(handle);
        other = type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE ||
                (type == FILE_TYPE_UNKNOWN && GetLastError() == NO_ERROR);
    }
    if (other) {
        // Nothing to edit, and nothing more that Windows would tell about it.
        status->kind = KIND_OTHER;
        return true;
    }
    if (!informed)
        return failed();
    status->kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? KIND_DIRECTORY : KIND_REGULAR;
    status->device = information.dwVolumeSerialNumber;
    status->inode = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    status->size = static_cast<int64_t>((static_cast<uint64_t>(information.nFileSizeHigh) << 32) |
                                        information.nFileSizeLow);
    status->access = time_of(information.ftLastAccessTime);
    status->modification = time_of(information.ftLastWriteTime);
    FILETIME change;
    change.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) & 0xFFFFFFFF);
    change.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) >> 32);
    status->change = time_of(change);
    return true;
}

static bool is_absent(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A name longer than the file system takes: a component past its limit
// comes back as an invalid name from the extended form.
static bool is_too_long(DWORD error)
{
    return error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_INVALID_NAME;
}

status_result path_status(const char *path, file_status *status)
{
    // Backup semantics let a directory be opened too; reading the attributes
    // moves no time. Symbolic links are followed, as stat follows them.
    HANDLE file = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (is_too_long(error))
            return STATUS_BAD_NAME;
        return is_absent(error) ? STATUS_NOTHING : STATUS_UNKNOWN;
    }
    bool known = handle_status(file_of(file), status);
    bool closed = CloseHandle(file) != 0 || failed();
    return known && closed ? STATUS_TAKEN : STATUS_UNKNOWN;
}

bool path_exists(const char *path, bool *directory)
{
    *directory = false;
    wchar_t *name = windows_path(path);
    if (name == nullptr)
        return true;  // nothing ruled out
    // Only a clear "not there" counts as free: any other failure may hide
    // an earlier backup. Windows gives the attributes of a link itself; where
    // they follow it (wine does), the directory listing still shows a link
    // that leads nowhere.
    DWORD attributes = GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        *directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    bool exists = attributes != INVALID_FILE_ATTRIBUTES || !is_absent(GetLastError());
    if (!exists) {
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW(name, &entry);
        if (search == INVALID_HANDLE_VALUE) {
            exists = !is_absent(GetLastError());
        } else {
            exists = true;
            if (!FindClose(search))
                SetLastError(NO_ERROR);  // found all the same
        }
    }
    free(name);
    return exists;
}

size_t name_start_of(const char *path)
{
    size_t start = path[0] != '\0' && path[1] == ':' ? 2 : 0;
    for (size_t at = 0; path[at] != '\0'; at++) {
        if (path[at] == '/' || path[at] == '\\')
            start = at + 1;
    }
    return start;
}

// The directory that holds path, as the program's own byte string: what
// comes before the last separator, with the separator itself after a drive
// or alone (a root); or the current directory, of the drive in "C:name".
static bool directory_of(const char *path, char *directory, size_t size)
{
    size_t length = name_start_of(path);
    bool slash = length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
    if (slash && length > 1 && path[length - 2] != ':')
        length--;
    int written = snprintf(directory, size, "%.*s%s", static_cast<int>(length), path, slash ? "" : ".");
    return written >= 0 && static_cast<size_t>(written) < size;
}

bool may_write(const char *path, bool in_directory)
{
    // Only advapi32 could weigh the access rights without opening: here the
    // kernel is asked by an open with just the access the run would need,
    // closed unused. Nothing is created, truncated or written, and no time
    // moves. A file that another program holds open only for now (another
    // run, waiting at its question) is still one this process may write:
    // the right is what is asked, as on Linux, where a lock is not seen.
    HANDLE handle;
    if (in_directory) {
        char directory[8192];
        if (!directory_of(path, directory, sizeof directory)) {
            kept_error = ERROR_FILENAME_EXCED_RANGE;
            return false;
        }
        handle = open_path(directory, FILE_ADD_FILE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    } else {
        handle = open_path(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    }
    if (handle == INVALID_HANDLE_VALUE)
        return !in_directory && GetLastError() == ERROR_SHARING_VIOLATION;
    return CloseHandle(handle) != 0 || failed();
}

// All ones as the access time tells Windows to leave it alone for whatever
// this handle does; where that is refused, reading goes on and only the
// access time moves.
static void keep_access_time(HANDLE file)
{
    FILETIME keep;
    keep.dwLowDateTime = 0xFFFFFFFF;
    keep.dwHighDateTime = 0xFFFFFFFF;
    if (!SetFileTime(file, nullptr, &keep, nullptr))
        SetLastError(NO_ERROR);
}

const DWORD READ_FLAGS = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;

os_file open_for_reading(const char *path)
{
    // Keeping the access time takes the right to write attributes, which
    // the owner has; anyone else reads the ordinary way. Without backup
    // semantics a directory is not opened at all.
    HANDLE file = open_path(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, READ_FLAGS);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = open_path(path, GENERIC_READ, OPEN_EXISTING, READ_FLAGS);
    if (file == INVALID_HANDLE_VALUE)
        return NO_FILE;
    keep_access_time(file);
    return file_of(file);
}

edit_open open_for_editing(const char *path, os_file *file, os_error *refusal)
{
    // One handle for reading and writing from the start: the share mode is
    // the lock, and no second handle of this program could be opened past it.
    HANDLE handle = open_shared(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, READ_FLAGS);
    if (handle != INVALID_HANDLE_VALUE) {
        keep_access_time(handle);
        *file = file_of(handle);
        return EDIT_WRITABLE;
    }
    // Someone holds it open for writing or deleting: another editor.
    if (GetLastError() == ERROR_SHARING_VIOLATION)
        return EDIT_BUSY;
    *refusal = GetLastError();
    *file = open_for_reading(path);
    return *file == NO_FILE ? EDIT_FAILED : EDIT_READ_ONLY;
}

os_file create_exclusive(const char *path, uint32_t, bool *taken)
{
    // The new file inherits the directory's access rights, as any new file does.
    // The right to delete lets doom_file mark it.
    HANDLE file = open_path(path, GENERIC_WRITE | DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    DWORD error = GetLastError();
    *taken = file == INVALID_HANDLE_VALUE && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS);
    return file_of(file);
}

// The file's delete disposition, which the system carries out when its
// last handle closes, also when the process is killed; unlike
// FILE_FLAG_DELETE_ON_CLOSE it can be taken back.
static bool set_delete_disposition(os_file file, bool delete_file)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = delete_file ? TRUE : FALSE;
    return SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition, sizeof disposition) != 0 ||
           failed();
}

bool doom_file(os_file file)
{
    return set_delete_disposition(file, true);
}

bool spare_file(os_file file)
{
    return set_delete_disposition(file, false);
}

os_file create_unnamed(const char *, uint32_t)
{
    // Windows has no file without a name: the copy is made under one.
    return NO_FILE;
}

rename_result name_unnamed(os_file, const char *, bool *taken)
{
    *taken = false;
    return RENAME_REFUSED;
}

rename_result rename_over(const char *from, const char *to)
{
    wchar_t *old_name = windows_path(from);
    wchar_t *new_name = windows_path(to);
    bool moved = old_name != nullptr && new_name != nullptr &&
                 MoveFileExW(old_name, new_name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!moved)
        failed();
    DWORD error = kept_error;
    free(old_name);
    free(new_name);
    if (moved)
        return RENAME_DONE;
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? RENAME_FAILED : RENAME_REFUSED;
}

bool remove_name(const char *path)
{
    wchar_t *name = windows_path(path);
    bool removed = (name != nullptr && DeleteFileW(name)) || failed();
    free(name);
    return removed;
}

bool close_file(os_file file)
{
    return CloseHandle(handle_of(file)) != 0 || failed();
}

// One ReadFile or WriteFile moves at most a DWORD's worth; a GiB keeps each
// step well inside it.
const size_t STEP = size_t(1) << 30;

static OVERLAPPED at_offset(int64_t offset)
{
    // On a handle opened without FILE_FLAG_OVERLAPPED the call still waits;
    // the offset is all this is for.
    OVERLAPPED position;
    memset(&position, 0, sizeof position);
    position.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFF);
    position.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return position;
}

int64_t read_at(os_file file, void *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        size_t left = size - done;
        DWORD want = static_cast<DWORD>(left < STEP ? left : STEP);
        OVERLAPPED position = at_offset(offset + static_cast<int64_t>(done));
        DWORD count = 0;
        if (!ReadFile(handle_of(file), static_cast<char *>(buffer) + done, want, &count, &position)) {
            // With an offset given, the end of the file is a failure of its own kind.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            failed();
            return -1;
        }
        if (count == 0)
            break;
        done += count;
    }
    return static_cast<int64_t>(done);
}

bool write_at(os_file file, const void *buffer, size_t size, int64_t offset)
{
    size_t done = 0;
    while (done < size) {
        size_t left = size - done;
        DWORD want = static_cast<DWORD>(left < STEP ? left : STEP);
        OVERLAPPED position = at_offset(offset + static_cast<int64_t>(done));
        DWORD count = 0;
        if (!WriteFile(handle_of(file), static_cast<const char *>(buffer) + done, want, &count, &position))
            return failed();
        if (count == 0) {
            // No error, and no byte taken: the disk has no room.
            kept_error = ERROR_DISK_FULL;
            return false;
        }
        done += count;
    }
    return true;
}

int64_t next_data(os_file file, int64_t offset, int64_t size, int64_t *end)
{
    *end = size;
    if (offset >= size)
        return -1;
    FILE_ALLOCATED_RANGE_BUFFER asked;
    asked.FileOffset.QuadPart = offset;
    asked.Length.QuadPart = size - offset;
    FILE_ALLOCATED_RANGE_BUFFER range;
    DWORD returned = 0;
    BOOL answered = DeviceIoControl(handle_of(file), FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, &range,
                                    sizeof range, &returned, nullptr);
    // More ranges than the one asked for is no failure.
    if (!answered && GetLastError() != ERROR_MORE_DATA)
        return offset;  // no word on holes: all of it is data
    if (returned < sizeof range)
        return -1;
    int64_t start = range.FileOffset.QuadPart;
    int64_t stop = start + range.Length.QuadPart;
    if (start < offset)
        start = offset;
    if (stop < size)
        *end = stop;
    return start < size ? start : -1;
}

void allow_holes(os_file file)
{
    DWORD returned = 0;
    if (!DeviceIoControl(handle_of(file), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
        SetLastError(NO_ERROR);  // the copy is whole all the same, zeros written out
}

bool set_file_size(os_file file, int64_t size)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end) != 0 || failed();
}

bool kernel_copy_pays(os_file)
{
    // There is no copy inside the kernel between two open handles here.
    return false;
}

kernel_copy_result copy_in_kernel(os_file, os_file, int64_t, int64_t *)
{
    // CopyFileEx copies whole files by name, not between two open handles
    // at the offsets already copied; the copy by hand is all there is.
    return KERNEL_COPY_BY_HAND;
}

bool set_file_times(os_file file, const file_status *status)
{
    FILETIME access;
    FILETIME modification;
    if (!filetime_of(status->access, &access) || !filetime_of(status->modification, &modification)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed();
    }
    return SetFileTime(handle_of(file), nullptr, &access, &modification) != 0 || failed();
}

bool sync_file(os_file file)
{
    return FlushFileBuffers(handle_of(file)) != 0 || failed();
}

bool sync_parent_directory(const char *)
{
    // NTFS journals the name with the file: nothing more to make durable.
    return true;
}

// The console behind a stdio stream, or nullptr when the stream goes to a
// file, a pipe or nowhere.
static HANDLE console_of(FILE *stream)
{
    int descriptor = _fileno(stream);
    if (descriptor < 0)
        return nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD mode;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode))
        return nullptr;
    return handle;
}

// Writes UTF-8 text to a console as UTF-16, with every \n a CR LF as the
// C runtime's text mode gives it elsewhere. False when nothing could be
// written, so that the caller can still write the bytes.
static bool write_console(HANDLE console, const char *text, int length)
{
    if (length == 0)
        return true;
    int count = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (count <= 0)
        return false;
    int line_ends = 0;
    for (int index = 0; index < length; index++)
        line_ends += text[index] == '\n';
    wchar_t *wide = static_cast<wchar_t *>(malloc((static_cast<size_t>(count) + line_ends) * sizeof(wchar_t)));
    if (wide == nullptr)
        return false;
    // Converted into the end of the buffer, then spread to the front with
    // room for the CRs.
    wchar_t *converted = wide + line_ends;
    if (MultiByteToWideChar(CP_UTF8, 0, text, length, converted, count) != count) {
        free(wide);
        return false;
    }
    size_t total = 0;
    for (int index = 0; index < count; index++) {
        if (converted[index] == L'\n')
            wide[total++] = L'\r';
        wide[total++] = converted[index];
    }
    // Old consoles take only some tens of KiB at a time; a piece never ends
    // inside a surrogate pair.
    const size_t PIECE = 8192;
    size_t done = 0;
    while (done < total) {
        size_t step = total - done < PIECE ? total - done : PIECE;
        if (done + step < total && wide[done + step - 1] >= 0xD800 && wide[done + step - 1] <= 0xDBFF)
            step--;
        DWORD written = 0;
        if (!WriteConsoleW(console, wide + done, static_cast<DWORD>(step), &written, nullptr) || written == 0)
            break;
        done += written;
    }
    free(wide);
    return done > 0;
}

void print_console(FILE *stream, const char *format, va_list arguments)
{
    HANDLE console = console_of(stream);
    if (console == nullptr) {
        vfprintf(stream, format, arguments);
        return;
    }
    va_list measure;
    va_copy(measure, arguments);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    char *text = length < 0 ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        vfprintf(stream, format, arguments);
        return;
    }
    // What the stream still holds comes first on the screen.
    fflush(stream);
    if (vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments) == length &&
        !write_console(console, text, length))
        fputs(text, stream);
    free(text);
}

// What the console gave beyond the line last handed out: ReadConsoleW keeps
// the rest of a long line for the next call, and so does this.
const DWORD TYPED_CAPACITY = 4096;
static wchar_t typed[TYPED_CAPACITY];
static DWORD typed_start;
static DWORD typed_end;
static bool typed_ended;  // Ctrl+Z: the end of input, as the C runtime takes it

static bool is_high_surrogate(wchar_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// More typed units behind what is left, which is at most the first half of
// a surrogate pair; false at the end of input or on an error.
static bool read_typed(HANDLE console)
{
    if (typed_ended)
        return false;
    DWORD kept = typed_end - typed_start;
    if (kept > 0)
        typed[0] = typed[typed_start];
    DWORD count = 0;
    if (!ReadConsoleW(console, typed + kept, TYPED_CAPACITY - kept, &count, nullptr) || count == 0)
        return false;
    typed_start = 0;
    typed_end = kept + count;
    return true;
}

// Up to size - 1 bytes of UTF-8, ending after the first \n as fgets does;
// a character that does not fit whole waits for the next call.
static bool read_console(HANDLE console, char *buffer, int size)
{
    int filled = 0;
    while (filled < size - 1) {
        DWORD left = typed_end - typed_start;
        // Half a surrogate pair waits for its other half; should none come,
        // it is converted alone.
        bool half_pair = left == 1 && is_high_surrogate(typed[typed_start]);
        if ((left == 0 || half_pair) && !read_typed(console) && left == 0)
            break;
        wchar_t unit = typed[typed_start];
        if (unit == 0x1A) {
            typed_ended = true;
            typed_start = typed_end;
            break;
        }
        // Enter comes as CR LF; the C runtime's text mode hands out the LF alone.
        if (unit == L'\r') {
            typed_start++;
            continue;
        }
        int units = is_high_surrogate(unit) && typed_end - typed_start > 1 ? 2 : 1;
        char bytes[4];
        int count = WideCharToMultiByte(CP_UTF8, 0, typed + typed_start, units, bytes, sizeof bytes, nullptr,
                                        nullptr);
        if (count <= 0 || count > size - 1 - filled)
            break;
        memcpy(buffer + filled, bytes, static_cast<size_t>(count));
        filled += count;
        typed_start += static_cast<DWORD>(units);
        if (unit == L'\n')
            break;
    }
    buffer[filled] = '\0';
    return filled > 0;
}

bool read_console_line(char *buffer, int size)
{
    HANDLE console = console_of(stdin);
    if (console == nullptr || size < 2)
        return fgets(buffer, size, stdin) != nullptr;
    return read_console(console, buffer, size);
}

uint32_t argument_bytes(const char *text, unsigned char *bytes, uint32_t capacity)
{
    // Through UTF-16 to the ANSI code page, best fit included, as the C
    // runtime made its argv: the same command line finds the same bytes as
    // before the arguments were taken in UTF-16. Should that fail, the UTF-8
    // bytes are what is left.
    wchar_t *wide = wide_text(text);
    int count = 0;
    if (wide != nullptr) {
        count = WideCharToMultiByte(CP_ACP, 0, wide, -1, reinterpret_cast<char *>(bytes),
                                    static_cast<int>(capacity), nullptr, nullptr);
        free(wide);
    }
    if (count > 0)
        return static_cast<uint32_t>(count - 1);
    size_t length = strnlen(text, capacity - 1);
    memcpy(bytes, text, length);
    bytes[length] = '\0';
    return static_cast<uint32_t>(length);
}

void free_arguments(int argc, char **arguments)
{
    for (int index = 0; index < argc; index++)
        free(arguments[index]);
    free(arguments);
}

// The arguments that wmain receives, as the UTF-8 byte strings that the
// rest of the program works on; nullptr when memory is short.
char **utf8_arguments(int argc, wchar_t **wide)
{
    char **arguments = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (arguments == nullptr)
        return nullptr;
    for (int index = 0; index < argc; index++) {
        arguments[index] = utf8_text(wide[index]);
        if (arguments[index] == nullptr) {
            free_arguments(index, arguments);
            return nullptr;
        }
    }
    return arguments;
}
