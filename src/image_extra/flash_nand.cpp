/*
 * image_extra, the flash writer on NAND: bad blocks skipped and marked, whole
 * pages, the read-back judged by the ECC statistics.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/* NAND: the erase block at position is bad (1), good (0), or unknown (-1). */
static int nand_block_bad(const struct flash_device *dev, uint32_t position)
{
    long long offset = position;
    int bad = ioctl(dev->fd, MEMGETBADBLOCK, &offset);

    if (bad < 0) {
        report_failed_call("MEMGETBADBLOCK", "error of flash: cannot tell whether the block at 0x%llx on %s is bad \n",
                           (unsigned long long)position, dev->name);
    }
    return bad < 0 ? -1 : bad > 0;
}

static void nand_mark_bad(struct flash_device *dev, uint32_t position)
{
    long long offset = position;

    printf("marking bad block at 0x%llx on %s \n", (unsigned long long)position, dev->name);
    if (ioctl(dev->fd, MEMSETBADBLOCK, &offset) != 0)
        perror("MEMSETBADBLOCK");
    dev->bad_met++;
}

static void nand_out_of_blocks(const struct flash_device *dev, uint32_t position)
{
    printf("error of flash: too few good erase blocks on %s from 0x%llx for the rest of the data: %u bad blocks "
           "met \n",
           dev->name, (unsigned long long)position, dev->bad_met);
}

/*
 * NAND, before anything is written: do pieces good erase blocks lie between
 * position and the partition's end? 0, or -1 after the report.
 */
static int nand_check_room(struct flash_device *dev, uint32_t position, uint32_t pieces)
{
    uint32_t good = 0, bad = 0;

    for (uint32_t at = position; good < pieces && dev->size >= dev->erasesize && at <= dev->size - dev->erasesize;
         at += dev->erasesize) {
        int state = nand_block_bad(dev, at);
        if (state < 0)
            return -1;
        if (state)
            bad++;
        else
            good++;
        if (at > UINT32_MAX - dev->erasesize)
            break;
    }
    if (good >= pieces)
        return 0;
    dev->bad_met = bad;
    nand_out_of_blocks(dev, position);
    return -1;
}

/*
 * NAND, after a piece was written at position: 1 when it reads back as
 * written (a corrected read counts as good), 0 when the block must be given
 * up (uncorrectable or different), -1 after the report when it cannot be
 * read.
 */
static int nand_read_back(const struct flash_device *dev, uint32_t position, const uint8_t *data, uint32_t len)
{
    struct mtd_ecc_stats before, after;
    int have_stats = ioctl(dev->fd, ECCGETSTATS, &before) == 0;
    ssize_t got = read_back(dev, position, len);

    if (got < 0 && errno == EUCLEAN)
        return 1;
    if (got < 0 && errno == EBADMSG)
        return 0;
    if (got != (ssize_t)len) {
        report_failed_call("read back update_rom ", "verify error at 0x%llx on %s: 0x%x of 0x%x bytes read back \n",
                           (unsigned long long)position, dev->name, got < 0 ? 0u : (unsigned)got, len);
        return -1;
    }
    if (have_stats && ioctl(dev->fd, ECCGETSTATS, &after) == 0 && after.failed != before.failed)
        return 0;
    return memcmp(dev->readback, data, len) == 0;
}

/*
 * NAND: one piece of len bytes (padded to whole pages) goes into the first
 * good erase block at or after *position, which is then past it. Bad blocks
 * are skipped; a block whose erase or write fails with EIO, or that reads
 * back wrong, is marked bad and the piece goes into the next one. 0, or -1
 * after the reports.
 */
static int program_nand_block(struct flash_device *dev, uint32_t *position, const uint8_t *data, uint32_t len,
                              uint32_t n, int last)
{
    for (;; *position += dev->erasesize) {
        struct erase_info_user erase;
        int state;

        if (dev->size < dev->erasesize || *position > dev->size - dev->erasesize) {
            nand_out_of_blocks(dev, *position);
            return -1;
        }
        state = nand_block_bad(dev, *position);
        if (state < 0)
            return -1;
        if (state) {
            printf("skipping bad block at 0x%llx on %s \n", (unsigned long long)*position, dev->name);
            dev->bad_met++;
            continue;
        }
        erase.start = *position;
        erase.length = dev->erasesize;
        if (ioctl(dev->fd, MEMERASE, &erase) != 0) {
            if (errno == EIO) {
                nand_mark_bad(dev, *position);
                continue;
            }
            printf("%serase error at 0x%llx on %s: %s \n", last ? "22" : "", (unsigned long long)*position, dev->name,
                   strerror(errno));
            return -1;
        }
        if (lseek(dev->fd, (off_t)*position, SEEK_SET) < 0) {
            perror("flash_fd lseek");
            return -1;
        }
        if (write(dev->fd, data, len) != (ssize_t)len) {
            if (errno == EIO) {
                nand_mark_bad(dev, *position);
                continue;
            }
            perror(last ? "write 1 update_rom " : "write update_rom ");
            printf("cnt = %d \n", (int)n);
            return -1;
        }
        state = nand_read_back(dev, *position, data, len);
        if (state < 0)
            return -1;
        if (state == 0) {
            nand_mark_bad(dev, *position);
            continue;
        }
        fsync(dev->fd);
        *position += dev->erasesize;
        return 0;
    }
}
