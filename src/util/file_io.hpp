// Files the launcher writes and reads by name, safely against what else may stand at
// that name: a symbolic link planted by another program, a FIFO, a device, a folder.
//
// Writes go to a temporary name beside the target that is the writer's own (a random
// suffix, created exclusively without following links), are flushed to the device, and
// are renamed over the target, so a failed write never shortens the existing file, a
// planted link never redirects the data, and two writers never take each other's file. Reads open without
// blocking and refuse anything that is not a regular file.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tamsel::file_io {

// Removes whatever non-folder entry stands at `path` (a link is removed, never
// followed), then creates it exclusively with O_NOFOLLOW and close-on-exec for
// writing. The descriptor, or the system's text.
std::expected<int, std::string> create_exclusive(const std::filesystem::path& path, mode_t mode);

// The same, relative to an open folder descriptor.
std::expected<int, std::string> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode);

// Takes an exclusive flock on the open file `fd` without waiting: true when taken, false
// when another open file (in this process or another) holds it, the system's text on
// any other failure. The lock goes with the last descriptor of that open file.
std::expected<bool, std::string> try_lock(int fd);

// Whether `name` in the open folder `dir_fd` is, without following a link, the very
// file open at `fd`.
bool names_file_at(int dir_fd, const std::string& name, int fd);

// The text of create_locked_at when another writer holds the file at the name.
inline constexpr std::string_view kHeldByAnother = "held by another writer";

// Removes whatever non-folder entry stands at `name` in the open folder `dir_fd` (a link
// is removed, never followed), except a regular file that another writer holds locked
// (see create_locked_at). Errors are ignored.
void remove_unheld_at(int dir_fd, const std::string& name);

// Like create_exclusive_at, and the created file is held with an exclusive flock until
// its descriptor closes, so a writer owns its file for as long as it needs it: other
// writers that create their files here never remove it. A regular file at the name is
// removed only when no other writer holds it; else, or when other writers keep taking the
// name, fails with kHeldByAnother. The descriptor (for writing, close-on-exec), or the
// system's text.
std::expected<int, std::string> create_locked_at(int dir_fd, const std::string& name, mode_t mode);

// Opens the folder `relative` ("/"-separated components, none empty, "." or "..")
// beneath the open folder `base_fd`, for use as the base of *at calls, with
// close-on-exec. No component may be a symbolic link, whenever it was planted: the
// kernel resolves the whole path at once with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// (openat2), or, where openat2 is missing, each component is opened with O_NOFOLLOW
// from the one before. With `create`, missing folders are made (mode 0755) on the way.
// An empty `relative` opens `base_fd` itself again. The descriptor, or the system's text.
std::expected<int, std::string> open_folder_beneath(int base_fd, std::string_view relative, bool create);

// Writes every byte; the system's text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view data);

// A temporary file opened for writing and its name.
struct TempFile {
    int fd;
    std::filesystem::path path;
};

// Creates "{target}.tmp.XXXXXX" (six random letters or digits) exclusively, with
// O_NOFOLLOW and close-on-exec, trying another suffix when the name is taken; nothing
// standing at any name is removed. The descriptor and name, or the system's text.
std::expected<TempFile, std::string> create_temporary_beside(const std::filesystem::path& target,
                                                             mode_t mode);

// Whether `entry` (a file name) names a temporary of the file named `target_name`, as
// create_temporary_beside makes them, or "{target_name}.tmp", the fixed name of earlier versions.
bool is_temporary_of(std::string_view entry, std::string_view target_name);

// Temporaries older than this belong to a writer that died between create and rename.
inline constexpr std::chrono::seconds kStaleTemporaryAge{3600};

// How remove_stale_entries treats a name: left alone, removed once it was last changed
// long enough ago, or removed whatever its age.
enum class Staleness { Keep, WhenOld, Always };

// Removes the non-folder entries of `folder` (links not followed) that `judge` does not
// keep: at once, or once last changed at least `min_age` ago; never a regular file that
// another writer holds locked (see remove_unheld_at). Best effort: what cannot be
// removed stays.
void remove_stale_entries(const std::filesystem::path& folder,
                          const std::function<Staleness(std::string_view)>& judge,
                          std::chrono::seconds min_age);

// Removes the temporaries of `target` (see above) last changed at least `min_age` ago,
// and any non-folder entry at "{target}.tmp", the fixed name of earlier versions. Best
// effort: what cannot be removed stays.
void remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age);

// Replaces `path` with `content` through a temporary of its own (see above): write,
// fsync, rename, then removes stale temporaries of `path`. The file keeps the mode of
// the file it replaces (else `default_mode`). On failure its temporary file is removed
// and `path` is untouched. Readers see the old file or the new one, never a part.
// Failure carries the system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view content,
                                              mode_t default_mode = 0644);

// Why a read failed: the name is missing, is not a regular file, is larger than the
// limit, or another system error occurred (its text in `message`).
struct ReadError {
    enum class Kind { Missing, NotRegular, TooLarge, Other } kind;
    std::string message;
};

// Reads a regular file whole, at most `max_bytes`. Opens with O_NONBLOCK | O_NOCTTY,
// so a FIFO or a device at the name cannot hang the caller, and checks the opened
// descriptor with fstat before reading.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes);

} // namespace tamsel::file_io
