/*
 * image_extra, updates from a stream (image_updater - FIFO, the stream on
 * standard input): image_stream reads and checks the header (its bounds, on
 * a device with a key the signature and the acceptance rules, the block
 * table); then each block is applied in table order from the stream's
 * chunks, each verified before a byte of it is used (stream_next_chunk).
 * Nothing of the stream is stored: a chunk at a time, an erase block or a
 * file's stretch at a time.
 *
 * A stream that stops halfway leaves the block it was writing half-written,
 * so flash blocks come only to redundant slots: a stream with a flash block
 * is refused before anything is written on a device without slots.conf, or
 * when the block's device is in no pair. File sets need no slots: each file
 * is replaced whole, as from an image file, once all of it came verified.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/* The entries one file set of a stream may hold: all of them are read (and
 * held) before the first file's contents arrive. */
#define STREAM_FILE_SET_ENTRIES_MAX 1024

/* Takes len bytes of the data space into buffer (none is kept when buffer
 * is null), pulling chunks as they are needed. 0, or -1 after the report. */
static int feed_take(struct stream_feed *f, uint8_t *buffer, uint32_t len)
{
    while (len > 0) {
        uint32_t n;

        if (f->used == f->chunk.len) {
            int got = stream_next_chunk(f->reader, f->data, f->stored, &f->chunk);
            if (got < 0)
                return -1;
            if (got == 0) {
                printf("error of image: the stream's data ends at 0x%llx, before the block that needs it \n",
                       (unsigned long long)f->position);
                return -1;
            }
            f->used = 0;
        }
        n = f->chunk.len - f->used < len ? f->chunk.len - f->used : len;
        if (buffer) {
            memcpy(buffer, f->chunk.data + f->used, n);
            buffer += n;
        }
        f->used += n;
        f->position += n;
        len -= n;
    }
    return 0;
}

/* After the last block: the rest of the data space, then the end of the
 * stream (its trailer) checked. 0, or -1 after the report. */
static int feed_finish(struct stream_feed *f)
{
    uint64_t rest = f->reader->head.data_len - f->position;
    int got;

    if (rest > 0 && feed_take(f, NULL, (uint32_t)rest) != 0)
        return -1;
    got = stream_next_chunk(f->reader, f->data, f->stored, &f->chunk);
    if (got > 0)
        printf("error of image: the stream holds data past its blocks \n");
    return got == 0 ? 0 : -1;
}

/* Entry k of a stream's file set, as copied: its path and, for a write
 * entry, its contents inside the set's len bytes, at or after at (a stream
 * is read once: the contents come in entry order). 0, or -1 after one line. */
static int check_stream_file_entry(int32_t index, int32_t k, const struct file_entry *entry, uint32_t len, uint64_t at)
{
    if (memchr(entry->path, 0, sizeof entry->path) == NULL) {
        printf("error of image: block %d (file set) entry %d: path has no terminating zero byte within %d bytes \n",
               index, k, (int)sizeof entry->path);
        return -1;
    }
    if ((entry->type == FILE_ENTRY_WRITE || entry->type == FILE_ENTRY_REMOVE) && entry->path[0] != '/') {
        printf("error of image: block %d (file set) entry %d: path \"%s\" does not begin with / \n", index, k,
               entry->path);
        return -1;
    }
    if (entry->type != FILE_ENTRY_WRITE)
        return 0;
    if ((uint64_t)entry->data_offset + entry->len > len) {
        printf("error of image: block %d (file set) entry %d (%s): contents 0x%x+0x%x reach past the set's 0x%x "
               "bytes \n",
               index, k, entry->path, entry->data_offset, entry->len, len);
        return -1;
    }
    if (entry->data_offset < at) {
        printf("error of image: block %d (file set) entry %d (%s): contents at 0x%x, before 0x%llx where the stream "
               "already is: a stream's contents come in entry order \n",
               index, k, entry->path, entry->data_offset, (unsigned long long)at);
        return -1;
    }
    return 0;
}

/*
 * A file set from a stream: its count and entries first (all of them held,
 * checked before any is applied), then each write entry's contents, taken
 * from the stream piece by piece into PATH.new, which replaces the file once
 * all of it was written. The entries are applied in set order, as from an
 * image file. 1, or -1 when the set fails (after the reports).
 */
static int apply_stream_file_set(struct stream_feed *feed, int32_t index, const struct block_desc *desc)
{
    struct data_source contents = {NULL, feed, NULL};
    struct file_entry *entries = NULL;
    uint64_t at = FILE_SET_HEADER_LEN;
    int32_t file_cnt;
    int result = -1;

    if (feed_take(feed, (uint8_t *)&file_cnt, sizeof file_cnt) != 0)
        return -1;
    if (file_cnt < 0)
        file_cnt = 0; /* as in an image file: no entry is read */
    if (file_cnt > STREAM_FILE_SET_ENTRIES_MAX ||
        FILE_SET_HEADER_LEN + (uint64_t)file_cnt * sizeof(struct file_entry) > desc->usedsize) {
        printf("error of image: block %d (file set) of a stream: %d entries, more than its 0x%x bytes or the %d a "
               "stream's file set may hold \n",
               index, file_cnt, desc->usedsize, STREAM_FILE_SET_ENTRIES_MAX);
        return -1;
    }
    entries = (struct file_entry *)malloc(file_cnt > 0 ? (size_t)file_cnt * sizeof *entries : 1);
    if (!entries) {
        printf("error of memory: no room for the %d entries of block %d \n", file_cnt, index);
        return -1;
    }
    if (feed_take(feed, (uint8_t *)entries, (uint32_t)file_cnt * (uint32_t)sizeof *entries) != 0)
        goto out;
    at += (uint64_t)file_cnt * sizeof *entries;
    for (int32_t k = 0; k < file_cnt; k++) {
        if (check_stream_file_entry(index, k, &entries[k], desc->usedsize, at) != 0)
            goto out;
        if (entries[k].type == FILE_ENTRY_WRITE)
            at = (uint64_t)entries[k].data_offset + entries[k].len;
    }
    printf("file cnt = %d \n", file_cnt);
    at = FILE_SET_HEADER_LEN + (uint64_t)file_cnt * sizeof *entries;
    for (int32_t k = 0; k < file_cnt; k++) {
        if (entries[k].type == FILE_ENTRY_WRITE) {
            if (feed_take(feed, NULL, (uint32_t)(entries[k].data_offset - at)) != 0)
                goto out;
            at = (uint64_t)entries[k].data_offset + entries[k].len;
        }
        if (apply_file_entry(&entries[k], &contents) != 0)
            goto out;
    }
    /* what the set holds past its last contents */
    if (feed_take(feed, NULL, (uint32_t)(desc->usedsize - at)) != 0)
        goto out;
    result = 1;
out:
    free(entries);
    return result;
}

/*
 * Before anything is written: a flash block of a stream goes only to the
 * slot not booted, so the device needs slots and the block's device must be
 * in a pair. 0, or -1 after one line.
 */
static int check_stream_slots(const struct block_desc *table, int32_t blocks)
{
    for (int32_t k = 0; k < blocks; k++) {
        struct block_desc desc;

        memcpy(&desc, &table[k], sizeof desc);
        if (block_kind_of(desc.type) != BLOCK_KIND_FLASH)
            continue;
        if (!slots_active()) {
            printf("error of image: block %d (%s): a stream's flash blocks are written only to the slot not booted, "
                   "and this device has no slots (%s): a stream that stopped halfway would leave the partition "
                   "half-written; nothing written \n",
                   k, desc.name, SLOTS_CONF);
            return -1;
        }
        if (!slots_is_member(desc.name)) {
            printf("error of image: block %d (%s): the device is in no slot pair: a stream's flash blocks are written "
                   "only to the slot not booted; nothing written \n",
                   k, desc.name);
            return -1;
        }
    }
    return 0;
}

/* The stream's block table walked as an image's (dispatcher.cpp), each
 * block's data taken from the feed. */
static int apply_stream_blocks(struct stream_reader *r, struct stream_feed *feed, progress_callback callback)
{
    struct block_walk walk;
    int result = 0;

    memset(&walk, 0, sizeof walk);
    walk.callback = callback;
    count_blocks(r->blocks, (int32_t)r->head.block_count, &walk.blocks, &walk.progress_blocks);
    if (check_stream_slots(r->blocks, walk.blocks) != 0)
        return -1;
    /* what each flash block's device is, refused before anything is written */
    if (check_flash_targets(r->blocks, walk.blocks) != 0)
        return -1;
    if (prepare_floor() != 0) {
        release_held_volumes();
        return -1;
    }
    for (int32_t k = 0; k < walk.blocks && result == 0; k++) {
        struct block_desc desc;

        memcpy(&desc, &r->blocks[k], sizeof desc);
        result = apply_block(NULL, feed, k, &desc, &walk);
    }
    if (result == 0)
        result = feed_finish(feed);
    release_held_volumes();
    return result;
}

/*
 * The stream whose header r holds (stream_read_header): checked against the
 * device, then applied. -1 at the first failure (after the reports), else 0.
 */
static int pf_stream_update(struct stream_reader *r, progress_callback callback)
{
    struct stream_device device;
    struct stream_feed feed;
    int result = -1;

    memset(&device, 0, sizeof device);
#ifdef UPDATER_SIGNATURES
    device.key_path = device_key_path;
    device.compatible_path = device_compatible_path;
    device.floor_path = image_floor_path;
#endif
    if (stream_check_device(r, &device) != 0 || stream_check_blocks(r) != 0)
        return -1;
#ifdef UPDATER_SIGNATURES
    floor_pending = r->has_version;
    floor_target = r->raise_to;
#endif
    memset(&feed, 0, sizeof feed);
    feed.reader = r;
    /* the chunk buffers: a chunk as delivered, and one as it came */
    feed.data = piece_buffer(r->head.chunk_size);
    feed.stored = r->head.flags & STREAM_FLAG_ZSTD ? piece_buffer(r->head.chunk_size) : NULL;
    if (!feed.data || ((r->head.flags & STREAM_FLAG_ZSTD) && !feed.stored))
        printf("error of memory: no buffers of 0x%x bytes for the stream's chunks \n", r->head.chunk_size);
    else
        result = apply_stream_blocks(r, &feed, callback);
    free(feed.data);
    free(feed.stored);
#ifdef UPDATER_SIGNATURES
    if (result != 0)
        floor_pending = 0;
#endif
    return result;
}
