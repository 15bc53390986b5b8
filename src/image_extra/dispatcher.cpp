/*
 * image_extra, the block dispatcher: pf_image_update checks the image
 * (signature, lease, acceptance, container, every flash block's device),
 * then hands each block to its handler by its kind (block_kind_of).
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/*
 * The share of the 10..100 range that flash block number flash_index (counted
 * among flash blocks) reports. Skipped blocks count in progress_blocks and so
 * take a share they never report; file sets take none.
 */
PRIVATE void plan_progress(int32_t flash_index, int32_t blocks, int32_t progress_blocks, struct progress_span *span)
{
    /* progress_blocks counts the flash block being planned: never 0 here */
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
    span->cur = 10 + (90 * flash_index) / progress_blocks;
    span->end = flash_index + 1 >= blocks ? 100 : 10 + (90 * (flash_index + 1)) / progress_blocks;
}

/* Where the walk over the blocks stands: the progress plan. */
struct block_walk {
    int32_t blocks;          /* blocks before the end marker */
    int32_t progress_blocks; /* those that take a share of the progress range */
    int32_t flash_index;     /* flash blocks handled so far */
    progress_callback callback;
};

/*
 * The checks before any block is read: the signature (a device holding a key
 * authenticates the image before reading any of it), the lease, then which
 * signed images the device accepts (its family, its version floor; the
 * manifest is used from its private copy). 0, or -1 after the report.
 */
static int check_before_blocks(const struct image_head *handle)
{
    int key_installed = 0;

    (void)handle; /* read by the signature and acceptance checks, when built */

#ifdef UPDATER_SIGNATURES
    switch (check_image_signature(handle, device_key_path)) {
    case SIGNATURE_VERIFIED:
        key_installed = 1;
        break;
    case SIGNATURE_NO_KEY:
        break;
    case SIGNATURE_REFUSED:
        return -1;
    }
#endif
    if (check_image_lease(key_installed) != 0)
        return -1;
#ifdef UPDATER_SIGNATURES
    if (key_installed &&
        (check_image_acceptance(handle, device_compatible_path, image_floor_path, &floor_target, &floor_pending) != 0 ||
         image_changed())) {
        floor_pending = 0;
        return -1;
    }
#endif
    return 0;
}

/* After every check, right before the first block: the version floor made
 * ready to take the update's version. 0, or -1 after the report. */
static int prepare_floor(void)
{
#ifdef UPDATER_SIGNATURES
    if (floor_pending && prepare_floor_before_blocks(image_floor_path, floor_target) != 0) {
        floor_pending = 0;
        return -1;
    }
#endif
    return 0;
}

/* A file set, from the mapped image (handle) or from a stream (feed). */
static int apply_file_set_block(const struct image_head *handle, struct stream_feed *feed, int32_t k,
                                const struct block_desc *desc)
{
    puts("update -------files");
    if ((feed ? apply_stream_file_set(feed, k, desc) : apply_file_set(handle, k, handle->data + desc->image_offset)) <
        0) {
        puts("error of update_file");
        return -1;
    }
    sleep(1);
    sleep(1);
    return 0;
}

/* A flash block, from the mapped image (handle) or from a stream (feed). */
static int apply_flash_block(const struct image_head *handle, struct stream_feed *feed, const struct block_desc *desc,
                             struct block_walk *walk)
{
    struct data_source source = {feed ? NULL : handle->data + desc->image_offset, feed, NULL};
    struct progress_span span;

    memset(&span, 0, sizeof span);
    if (walk->callback) {
        plan_progress(walk->flash_index, walk->blocks, walk->progress_blocks, &span);
        span.callback = walk->callback;
        printf("===========%d ~ %d \n", span.cur, span.end);
    }
    if (write_flash_block(desc, desc->flash_offset, &source, desc->usedsize, &span) != 0) {
        puts("error of update_block_cnt");
        return -1;
    }
    walk->flash_index++;
    sleep(1);
    return 0;
}

/* Block k, from its private copy desc (checked again), its data in the
 * mapped image (handle) or next in a stream (feed): handed to its handler by
 * its kind. 0, or -1 after the reports. */
static int apply_block(const struct image_head *handle, struct stream_feed *feed, int32_t k, struct block_desc *desc,
                       struct block_walk *walk)
{
    enum block_kind kind = block_kind_of(desc->type);

    if (kind == BLOCK_KIND_FLASH)
        slots_redirect(desc->name, sizeof desc->name);
    printf("%s type =0x%x,flash_offset = 0x%x,size = 0x%x,usedsize = 0x%x,image_offset = 0x%x  block_version = "
           "0x%x\n",
           desc->name, desc->type, desc->flash_offset, desc->size, desc->usedsize, desc->image_offset,
           desc->block_version);
    printf("witer image offset 0x%x to %s offset = 0x%x len = 0x%x\n", desc->image_offset, desc->name,
           desc->flash_offset, desc->usedsize);
    switch (kind) {
    case BLOCK_KIND_SKIPPED:
        printf("app block so continue;\n ");
        return 0;
    case BLOCK_KIND_FILE_SET:
        return apply_file_set_block(handle, feed, k, desc);
    case BLOCK_KIND_FLASH:
        return apply_flash_block(handle, feed, desc, walk);
    }
    return -1;
}

int pf_image_update(struct image_head *handle, progress_callback callback)
{
    struct block_walk walk;
    const struct block_desc *table;
    int32_t max_block = 0;
    int result = 0;

    memset(&walk, 0, sizeof walk);
    walk.callback = callback;
    if (!handle->data) {
        puts("error image_update11");
        return -1;
    }
    if (check_before_blocks(handle) != 0)
        return -1;
    table = find_block_table(handle, callback, &max_block);
    if (!table)
        return -1;
    count_blocks(table, max_block, &walk.blocks, &walk.progress_blocks);
    if (check_image(handle, table, walk.blocks) != 0)
        return -1;
    /* what each flash block's device is, refused before anything is written */
    if (check_flash_targets(table, walk.blocks) != 0)
        return -1;
    if (prepare_floor() != 0) {
        release_held_volumes();
        return -1;
    }
    for (int32_t k = 0; k < walk.blocks && result == 0; k++) {
        struct block_desc desc;

        /* used from its private copy, checked again */
        memcpy(&desc, &table[k], sizeof desc);
        if (image_changed() || check_block_desc(handle, k, &desc) != 0 ||
            apply_block(handle, NULL, k, &desc, &walk) != 0)
            result = -1;
    }
    release_held_volumes();
    return result;
}
