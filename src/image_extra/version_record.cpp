/*
 * image_extra, the version record /mnt/mtd/image_version.ini, read and
 * rewritten through iniparser, and the run's settling of its backup.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

int get_local_image_info(struct local_block_info *info, int32_t *count)
{
    dictionary *ini;

    *count = 0;
    ini = iniparser_load(version_record_path);
    if (!ini) {
        printf("cannot parse file: %s\n", version_record_path);
        return -1;
    }
    iniparser_dump(ini, stderr);
    for (int n = 0; n < VERSION_RECORD_MAX_BLOCKS; n++) {
        /* "block_-2147483648_attribute" is 27 characters */
        char section[32], version_name[64], path_name[64];
        const char *path;
        int version;

        snprintf(section, sizeof section, "block_%d_attribute", n);
        snprintf(version_name, sizeof version_name, "%s:block_%d_version", section, n);
        snprintf(path_name, sizeof path_name, "%s:block_%d_path", section, n);
        version = iniparser_getint(ini, version_name, -1);
        if (version == -1) {
            puts("get_local_image_info get version error");
            break;
        }
        info[n].version = version;
        path = iniparser_getstring(ini, path_name, NULL);
        if (!path) {
            puts("get_local_image_info get path error");
            break;
        }
        /* a longer path is cut to what the entry holds */
        snprintf(info[n].path, sizeof info[n].path, "%s", path);
        (*count)++;
    }
    iniparser_freedict(ini);
    return 0;
}

/*
 * Puts the rewritten record, written through record into temp, in place of
 * the version record: flushed, with the record's mode and owner, renamed over
 * it, and the folder flushed. A record that cannot be written in full is
 * dropped and the old one stays. 0, or -1 after a report.
 */
static int replace_version_record(FILE *record, struct file_replacement *temp)
{
    struct stat st;
    int failed = fflush(record) != 0 || fsync(fileno(record)) != 0;

    if (!failed && stat(version_record_path, &st) == 0) {
        if (fchmod(fileno(record), st.st_mode & 07777) != 0 || fchown(fileno(record), st.st_uid, st.st_gid) != 0)
            perror("fchmod config_path_name :");
    }
    temp->fd = -1; /* closed with the stream */
    if (fclose(record) != 0)
        failed = 1;
    if (failed) {
        perror("fsync config_path_name :");
        replacement_discard(temp);
        return -1;
    }
    switch (replacement_commit(temp)) {
    case REPLACEMENT_DONE:
        break;
    case REPLACEMENT_CLOSE:
    case REPLACEMENT_RENAME:
        perror("fsync config_path_name :");
        return -1;
    case REPLACEMENT_SYNC:
        report_failed_call("fsync ", "%s \n", version_record_path);
        break;
    }
    return 0;
}

int set_local_version(int32_t block, int32_t version)
{
    char section[32], version_name[64], value[16];
    struct file_replacement temp;
    const char *name;
    dictionary *ini;
    FILE *record = NULL;
    int result = -1, dir;

    ini = iniparser_load(version_record_path);
    if (!ini) {
        printf("cannot parse file: %s\n", version_record_path);
        return -1;
    }
    snprintf(section, sizeof section, "block_%d_attribute", (int)block);
    snprintf(version_name, sizeof version_name, "%s:block_%d_version", section, (int)block);
    snprintf(value, sizeof value, "%d", (int)version);
    iniparser_set(ini, version_name, value);
    /* written beside the record and renamed over it: a power cut leaves the
     * old record or the new one */
    dir = open_parent_dir(version_record_path, &name);
    if (dir >= 0 && replacement_open(&temp, dir, name, 0666) == 0) {
        record = fdopen(temp.fd, "w");
        if (!record)
            replacement_discard(&temp);
    }
    if (!record) {
        perror("fopen config_path_name :");
    } else {
        iniparser_dump_ini(ini, record);
        result = replace_version_record(record, &temp);
    }
    if (dir >= 0)
        close(dir);
    iniparser_freedict(ini);
    return result;
}

/* After a successful update: the backup restores a missing record, or is
 * removed, and the folder is flushed. */
static void settle_version_backup(void)
{
    if (access(VERSION_RECORD, F_OK) != 0)
        rename(VERSION_BACKUP, VERSION_RECORD);
    else
        remove(VERSION_BACKUP);
    sync_dir(VERSION_DIR);
}
