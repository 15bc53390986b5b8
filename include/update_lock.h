/*
 * update_lock: one update at a time, and nothing else that writes the
 * bootloader's environment while an update runs (image_mark_good).
 *
 * The lock is flock on /run/image_updater.lock, or on
 * /dev/image_updater.lock when /run does not qualify. A folder is used only
 * when it is a real folder owned by root that no group or other user can
 * write, and the lock file must be a regular file owned by root: no other
 * user can create, replace, open or hold it. The kernel drops the lock when
 * its holder ends.
 */
#ifndef UPDATE_LOCK_H
#define UPDATE_LOCK_H

#define UPDATE_LOCK_DIR "/run"
#define UPDATE_LOCK "/run/image_updater.lock"
#define UPDATE_LOCK_FALLBACK_DIR "/dev"
#define UPDATE_LOCK_FALLBACK "/dev/image_updater.lock"

/*
 * Opens (creating it) the lock file: a descriptor, or -1 with errno set
 * (ENOTDIR when neither folder qualifies, EPERM when the file found there is
 * not a regular file owned by root). *path: the lock file meant.
 */
int update_lock_open(const char **path);

/* Why update_lock_open failed with err, in words. */
const char *update_lock_failure(int err);

#endif
