/*
 * image_extra, the block dispatcher: pf_image_update checks the image
 * (signature, lease, acceptance, container), then hands each block to its
 * handler by its kind (classify_block).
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

int pf_image_update(struct image_head *handle, progress_callback callback)
{
    struct progress_span span;
    const struct block_desc *table;
    int32_t max_block = 0, blocks, progress_blocks, flash_index = 0;
    int key_installed = 0;

    memset(&span, 0, sizeof span);
    if (!handle->data) {
        puts("error image_update11");
        return -1;
    }
#ifdef UPDATER_SIGNATURES
    /* a device holding a key authenticates the image before reading any of it */
    key_installed = check_image_signature(handle, device_key_path);
    if (key_installed < 0)
        return -1;
    key_installed = key_installed == 0;
#endif
    if (check_image_lease(key_installed) != 0)
        return -1;
#ifdef UPDATER_SIGNATURES
    /* then which signed images it accepts: its family, its version floor;
     * the manifest is used from its private copy */
    if (key_installed &&
        (check_image_acceptance(handle, device_compatible_path, image_floor_path, &floor_target, &floor_pending) != 0 ||
         image_changed())) {
        floor_pending = 0;
        return -1;
    }
#endif
    table = find_block_table(handle, callback, &max_block);
    if (!table)
        return -1;
    count_blocks(table, max_block, &blocks, &progress_blocks);
    if (check_image(handle, table, blocks) != 0)
        return -1;

    for (int32_t k = 0; k < blocks; k++) {
        struct block_desc desc;
        const uint8_t *data;

        /* used from its private copy, checked again */
        memcpy(&desc, &table[k], sizeof desc);
        if (image_changed() || check_block_desc(handle, k, &desc) != 0)
            return -1;
        if (desc.type != BLOCK_TYPE_FILE_SET && desc.type != BLOCK_TYPE_SKIPPED)
            slots_redirect(desc.name, sizeof desc.name);
        printf("%s type =0x%x,flash_offset = 0x%x,size = 0x%x,usedsize = 0x%x,image_offset = 0x%x  block_version = "
               "0x%x\n",
               desc.name, desc.type, desc.flash_offset, desc.size, desc.usedsize, desc.image_offset,
               desc.block_version);
        printf("witer image offset 0x%x to %s offset = 0x%x len = 0x%x\n", desc.image_offset, desc.name,
               desc.flash_offset, desc.usedsize);
        if (desc.type == BLOCK_TYPE_SKIPPED) {
            printf("app block so continue;\n ");
            continue;
        }
        data = handle->data + desc.image_offset;
        if (desc.type == BLOCK_TYPE_FILE_SET) {
            puts("update -------files");
            if (apply_file_set(handle, k, data) < 0) {
                puts("error of update_file");
                return -1;
            }
            sleep(1);
            sleep(1);
        } else {
            if (callback) {
                plan_progress(flash_index, blocks, progress_blocks, &span);
                span.callback = callback;
                printf("===========%d ~ %d \n", span.cur, span.end);
            }
            if (update_block_cnt(&desc, desc.flash_offset, data, desc.usedsize, &span) != 0) {
                puts("error of update_block_cnt");
                return -1;
            }
            flash_index++;
            sleep(1);
        }
    }
    return 0;
}

