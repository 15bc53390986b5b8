/*
 * image_extra, the flash writer: update_block_cnt hands a flash block on by
 * what its device is (classify_flash_target, flash_ubi.cpp): a UBI volume to
 * update_ubi_volume, a raw MTD partition to update_mtd_partition, which
 * writes it erase block by erase block (erase, write, read back, flush) and
 * steps the block's share of the progress range. NOR here, NAND's bad blocks
 * in flash_nand.cpp. A raw partition that UBI has attached is refused.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

enum progress_stepping { STEP_NONE, STEP_PERCENT_PER_BLOCK, STEP_BLOCKS_PER_PERCENT };

/* The geometry of an open MTD device: 0, or -1 after the reports. */
static int read_erasesize(struct flash_device *dev)
{
    struct mtd_info_user info;

    memset(&info, 0, sizeof info);
    if (ioctl(dev->fd, MEMGETINFO, &info) != 0) {
        report_failed_call("MEMGETINFO", "error of MEMGETINFO on %s: no erase size \n", dev->name);
        return -1;
    }
    if (info.erasesize == 0) {
        printf("error of erasesize 0 on %s \n", dev->name);
        return -1;
    }
    dev->size = info.size;
    dev->erasesize = info.erasesize;
    dev->nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
    /* the NAND layer takes whole pages only; a page size that does not
     * divide the erase block is no page size a writer can use */
    dev->padsize = dev->nand && info.writesize > 0 && info.erasesize % info.writesize == 0 ? info.writesize : 1;
    return 0;
}

/*
 * Reads len bytes at position into the device's read-back buffer: the
 * number of bytes read, or -1 with errno set.
 */
static ssize_t read_back(const struct flash_device *dev, uint32_t position, uint32_t len)
{
    uint32_t done = 0;

    while (done < len) {
        ssize_t got = pread(dev->fd, dev->readback + done, len - done, (off_t)position + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += (uint32_t)got;
    }
    return (ssize_t)done;
}

/* How the span's percentages advance over n whole erase blocks. */
static enum progress_stepping plan_stepping(const struct progress_span *span, uint32_t n, int32_t *step)
{
    int32_t d = span->end - span->cur;
    int32_t blocks = (int32_t)n;

    *step = 0;
    if (n < 1)
        return STEP_NONE;
    if (d == 0) {
        puts("error of progress cnt ");
        return STEP_NONE;
    }
    if (d / blocks >= 1) {
        *step = d / blocks;
        return STEP_PERCENT_PER_BLOCK;
    }
    if (d / blocks == 0) {
        *step = blocks / d;
        return STEP_BLOCKS_PER_PERCENT;
    }
    return STEP_NONE;
}

/* Reports progress after whole erase block k. */
static void report_step(struct progress_span *span, enum progress_stepping stepping, int32_t step, uint32_t k)
{
    if (!span->callback)
        return;
    if (stepping == STEP_PERCENT_PER_BLOCK) {
        span->cur += step;
    } else if (stepping == STEP_BLOCKS_PER_PERCENT && (int32_t)k % step == 0) {
        span->cur += 1;
        if (span->cur >= span->end)
            span->cur -= 1;
    }
    span->callback(span->cur);
}

/*
 * NOR: one erase block erased, len bytes of data written at the file position
 * (which is position), read back and flushed. A failed erase is reported and
 * the write goes on: flash that was not blank then fails the read-back.
 * last: the piece after the whole erase blocks, with its own messages.
 * 0, or -1 after the reports.
 */
static int program_nor_block(struct flash_device *dev, uint32_t position, const uint8_t *data, uint32_t len, uint32_t n,
                             int last)
{
    struct erase_info_user erase;
    int erase_failed = 0;

    erase.start = position;
    erase.length = dev->erasesize;
    if (ioctl(dev->fd, MEMERASE, &erase) != 0) {
        printf("%serase error at 0x%llx on %s", last ? "22" : "", (unsigned long long)position, dev->name);
        erase_failed = 1;
    }
    if (write(dev->fd, data, len) != (ssize_t)len) {
        perror(last ? "write 1 update_rom " : "write update_rom ");
        printf("cnt = %d \n", (int)n);
        return -1;
    }
    if (read_back(dev, position, len) != (ssize_t)len || memcmp(dev->readback, data, len) != 0) {
        if (erase_failed)
            printf("verify error at 0x%llx+0x%x on %s: flash differs from the image after a failed erase \n",
                   (unsigned long long)position, len, dev->name);
        else
            printf("verify error at 0x%llx on %s: 0x%x bytes read back differ from the image \n",
                   (unsigned long long)position, dev->name, len);
        return -1;
    }
    fsync(dev->fd); /* a real MTD device answers EINVAL */
    return 0;
}

/*
 * One piece of the flash block: erase block k of n whole ones, or the last,
 * shorter piece (last). It goes to position on NOR, and to the first good
 * erase block from there on NAND, padded with 0xFF to whole pages (the buffer
 * holds a whole erase block). position is then past it.
 */
static int program_piece(struct flash_device *dev, uint32_t *position, uint8_t *buffer, uint32_t len, uint32_t n,
                         int last)
{
    if (dev->nand) {
        uint32_t padded = (len + dev->padsize - 1) / dev->padsize * dev->padsize;
        memset(buffer + len, 0xFF, padded - len);
        return program_nand_block(dev, position, buffer, padded, n, last);
    }
    if (program_nor_block(dev, *position, buffer, len, n, last) != 0)
        return -1;
    *position += dev->erasesize;
    return 0;
}

/* A flash block for a raw MTD partition (NOR, or NAND by its type). */
static int update_mtd_partition(const struct block_desc *block, uint32_t flash_offset, struct data_source *src,
                                uint32_t len, struct progress_span *span)
{
    enum progress_stepping stepping;
    struct flash_device dev;
    int32_t step;
    uint32_t n, r, position;
    uint8_t *buffer = NULL;
    int result = -1;

    memset(&dev, 0, sizeof dev);
    dev.name = block->name;
    /* O_NONBLOCK: an image naming its own file as the device fails here at
     * once instead of waiting out the lease it holds on itself (MTD devices
     * ignore the flag) */
    dev.fd = open(block->name, O_RDWR | O_NONBLOCK);
    if (dev.fd < 0) {
        report_failed_call("open update_rom", "%s\n", block->name);
        return -1;
    }
    if (read_erasesize(&dev) != 0)
        goto out;
    printf("%s  offset %x len %x  erasesize %x...................................\n", block->name, flash_offset, len,
           dev.erasesize);
    if (lseek(dev.fd, (off_t)flash_offset, SEEK_SET) < 0) {
        perror("flash_fd lseek");
        goto out;
    }

    n = len / dev.erasesize;
    r = len % dev.erasesize;
    stepping = plan_stepping(span, n, &step);
    printf("all **********cnt =%d******* \n", (int)n);

    /* each erase block is written from a private copy (source_take: a copy
     * taken while the lease holds, or a verified chunk's bytes) and read back
     * into a second buffer */
    buffer = piece_buffer(dev.erasesize);
    dev.readback = piece_buffer(dev.erasesize);
    if (!buffer || !dev.readback) {
        printf("error of memory: no buffer of 0x%x bytes for %s \n", dev.erasesize, block->name);
        goto out;
    }
    position = flash_offset;
    if (dev.nand && (n > 0 || r > 0) && nand_check_room(&dev, position, n + (r > 0)) != 0)
        goto out;
    for (uint32_t k = 0; k < n; k++) {
        if (source_take(src, buffer, dev.erasesize) != 0 ||
            program_piece(&dev, &position, buffer, dev.erasesize, n, 0) != 0)
            goto out;
        report_step(span, stepping, step, k);
    }
    if (r > 0 && (source_take(src, buffer, r) != 0 || program_piece(&dev, &position, buffer, r, n, 1) != 0))
        goto out;
    if (span->callback)
        span->callback(span->end);
    result = 0;
out:
    free(dev.readback);
    free(buffer);
    close(dev.fd);
    return result;
}

/* A flash block whose data comes from src: handed on by what its device is. */
static int write_flash_block(const struct block_desc *block, uint32_t flash_offset, struct data_source *src,
                             uint32_t len, struct progress_span *span)
{
    struct flash_target target;

    switch (classify_flash_target(block->name, &target)) {
    case FLASH_TARGET_UBI_VOLUME:
        return update_ubi_volume(block->name, flash_offset, src, len, span, &target);
    case FLASH_TARGET_UBI_ATTACHED:
        report_ubi_attached(block->name, &target);
        return -1;
    case FLASH_TARGET_MTD:
        break;
    }
    return update_mtd_partition(block, flash_offset, src, len, span);
}

/* A flash block's data in memory (the unit tests' way in; the dispatcher
 * goes through write_flash_block). */
__attribute__((unused)) PRIVATE int update_block_cnt(const struct block_desc *block, uint32_t flash_offset,
                                                     const uint8_t *src, uint32_t len, struct progress_span *span)
{
    struct data_source source = {src, NULL, NULL};

    return write_flash_block(block, flash_offset, &source, len, span);
}
