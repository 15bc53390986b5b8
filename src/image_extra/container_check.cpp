/*
 * image_extra, the container check: the block table found through the
 * trailer, and every structure an image carries bounded by the mapping before
 * the first block is applied, and again, on its private copy, right before it
 * is used. The format: docs/image-format.md.
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

static int range_outside(const struct image_head *handle, uint64_t offset, uint64_t len)
{
    return offset + len > (uint64_t)(uint32_t)handle->len;
}

/* file_cnt of the file set at block_offset and its entries lie inside the image. */
static int check_file_count(const struct image_head *handle, int index, uint32_t block_offset, int32_t *file_cnt)
{
    if (range_outside(handle, block_offset, FILE_SET_HEADER_LEN)) {
        printf("error of image: block %d (file set) at 0x%x: file_cnt reaches past the end of the image "
               "(0x%x bytes) \n",
               index, block_offset, (unsigned)handle->len);
        return -1;
    }
    memcpy(file_cnt, handle->data + block_offset, sizeof *file_cnt);
    if (*file_cnt > 0 &&
        range_outside(handle, block_offset, FILE_SET_HEADER_LEN + (uint64_t)*file_cnt * sizeof(struct file_entry))) {
        printf("error of image: block %d (file set) at 0x%x: %d entries reach past the end of the image "
               "(0x%x bytes) \n",
               index, block_offset, *file_cnt, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

/* Entry k of the file set at block_offset, as copied into entry. */
static int check_file_entry(const struct image_head *handle, int index, uint32_t block_offset, int32_t k,
                            const struct file_entry *entry)
{
    if (memchr(entry->path, 0, sizeof entry->path) == NULL) {
        printf("error of image: block %d (file set) entry %d: path has no terminating zero byte within "
               "%d bytes \n",
               index, k, (int)sizeof entry->path);
        return -1;
    }
    /* a relative path would depend on the working directory */
    if ((entry->type == FILE_ENTRY_WRITE || entry->type == FILE_ENTRY_REMOVE) && entry->path[0] != '/') {
        printf("error of image: block %d (file set) entry %d at 0x%llx: path \"%s\" does not begin with / \n", index, k,
               (unsigned long long)block_offset + FILE_SET_HEADER_LEN + (uint64_t)k * sizeof *entry, entry->path);
        return -1;
    }
    if (entry->type == FILE_ENTRY_WRITE &&
        range_outside(handle, (uint64_t)block_offset + entry->data_offset, entry->len)) {
        printf("error of image: block %d (file set) entry %d (%s): contents 0x%x+0x%x reach past the end of "
               "the image (0x%x bytes) \n",
               index, k, entry->path, block_offset + entry->data_offset, entry->len, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

static int check_file_set(const struct image_head *handle, int index, uint32_t block_offset)
{
    const uint8_t *entries = handle->data + block_offset + FILE_SET_HEADER_LEN;
    int32_t file_cnt;

    if (check_file_count(handle, index, block_offset, &file_cnt) != 0)
        return -1;
    for (int32_t k = 0; k < file_cnt; k++) {
        struct file_entry entry;
        memcpy(&entry, entries + (size_t)k * sizeof entry, sizeof entry);
        if (check_file_entry(handle, index, block_offset, k, &entry) != 0)
            return -1;
    }
    return 0;
}

/* Descriptor k, as copied into desc: its name, and a flash block's data. */
static int check_block_desc(const struct image_head *handle, int k, const struct block_desc *desc)
{
    if (memchr(desc->name, 0, sizeof desc->name) == NULL) {
        printf("error of image: block %d: name has no terminating zero byte within %d bytes \n", k,
               (int)sizeof desc->name);
        return -1;
    }
    if (block_kind_of(desc->type) != BLOCK_KIND_FLASH)
        return 0;
    if (range_outside(handle, desc->image_offset, desc->usedsize)) {
        printf("error of image: block %d (flash %s): data 0x%x+0x%x reaches past the end of the image "
               "(0x%x bytes) \n",
               k, desc->name, desc->image_offset, desc->usedsize, (unsigned)handle->len);
        return -1;
    }
    return 0;
}

static int check_image(const struct image_head *handle, const struct block_desc *table, int blocks)
{
    for (int k = 0; k < blocks; k++) {
        struct block_desc desc;
        memcpy(&desc, &table[k], sizeof desc);
        if (check_block_desc(handle, k, &desc) != 0)
            return -1;
        if (block_kind_of(desc.type) == BLOCK_KIND_FILE_SET && check_file_set(handle, k, desc.image_offset) != 0)
            return -1;
    }
    return 0;
}

/*
 * Finds the block table (the first directory entry of type 0x1111 among
 * those read, docs/image-format.md) and bounds it by the file. The table, or
 * null after the report.
 */
static const struct block_desc *find_block_table(const struct image_head *handle, progress_callback callback,
                                                 int32_t *max_block)
{
    struct image_tail tail;
    struct section_entry table_section;
    int32_t sections;
    int found = -1;

    memcpy(&tail, handle->tail, sizeof tail);
    sections = directory_entries(&tail);
    for (int32_t k = 0; k < sections; k++) {
        const struct section_entry *entry = &tail.sections[k];
        printf("type = %x offset= %x len = %x\n", entry->type, entry->offset, entry->len);
        if (entry->type == SECTION_TYPE_BLOCK_TABLE) {
            puts("find block app");
            found = k;
            break;
        }
    }
    if (found < 0) {
        puts("error of find block head");
        return NULL;
    }
    table_section = tail.sections[found];

    *max_block = (int32_t)(table_section.len / sizeof(struct block_desc));
    printf("-----------------1111---------------max_block =%d--baseaddr = %lx---%p \n", *max_block,
           (unsigned long)handle->data, (void *)callback);
    if (table_section.len % sizeof(struct block_desc) != 0) {
        printf("error or block cnt = %d %d  \n", (int)table_section.len, (int)sizeof(struct block_desc));
        return NULL;
    }
    if (range_outside(handle, table_section.offset, table_section.len)) {
        printf("error of image: block table 0x%x+0x%x reaches past the end of the image (0x%x bytes) \n",
               table_section.offset, table_section.len, (unsigned)handle->len);
        return NULL;
    }
    return (const struct block_desc *)(const void *)(handle->data + table_section.offset);
}

/*
 * Counts the descriptors before the end marker (size 0): blocks, and among
 * them progress_blocks, those that take a share of the progress range (all
 * but file sets).
 */
static void count_blocks(const struct block_desc *table, int32_t max_block, int32_t *blocks, int32_t *progress_blocks)
{
    *blocks = 0;
    *progress_blocks = 0;
    for (int32_t k = 0; k < max_block; k++) {
        struct block_desc desc;
        memcpy(&desc, &table[k], sizeof desc);
        if (desc.size == 0)
            break;
        if (block_kind_of(desc.type) != BLOCK_KIND_FILE_SET)
            (*progress_blocks)++;
        (*blocks)++;
    }
    printf("block cnt = %d  progress 1cnt = %d \n", *blocks, *progress_blocks);
}
