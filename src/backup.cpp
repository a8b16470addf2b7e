#include "bytepatch.h"

int make_backup()
{
    // The driver refused target paths that leave no room for the suffix.
    snprintf(state.backup_path, state.buffer_size, "%s%s", state.target_path, BACKUP_SUFFIX);
    // Writing the backup through a link to the target itself would leave no
    // copy of the original at all once the target is rewritten.
    if (same_file(state.backup_path, state.target_path)) {
        fprintf(stderr, "\n%s: backup %s is the file %s itself, exiting\n\n", program_name(),
                state.backup_path, state.target_path);
        return EXIT_OPEN_BACKUP;
    }
    // Anything at that name may be the only copy of an earlier original, even
    // when it cannot be read (or is a dangling link): always ask.
    if (path_exists(state.backup_path)) {
        fprintf(stderr, "\n%s: backup %s exists - overwrite? (not recommended) (yes/N): ", program_name(),
                state.backup_path);
        if (!confirm_yes()) {
            fprintf(stderr, "backup %s will not be overwritten, exiting\n\n", state.backup_path);
            return EXIT_DECLINED;
        }
    }
    return write_file(state.backup_path, EXIT_OPEN_BACKUP, true);
}
