/*
 * image_extra, the update run: main logs, takes the update lock, drops the
 * page cache, opens the progress channel, maps and applies the image, reports
 * the outcome and restarts the device (restart_phase).
 * Part of the image_extra translation unit (included by src/image_extra.cpp).
 */

/* Progress channel */

static int call_back_fun(int progress)
{
    int32_t value = progress;
    ssize_t ret;

    if (progress_fd < 0) {
        printf("error of %s \n", "call_back_fun");
        return -1;
    }
    printf("send progress = %d \n", progress);
    ret = write(progress_fd, &value, sizeof value);
    if (ret != (ssize_t)sizeof value) {
        printf("ret = %d send = %d \n", (int)ret, (int)sizeof value);
        perror(" write error ");
        return -1;
    }
    return 0;
}

/* Writes the outcome (-1 success, -2 failure) and closes the channel. */
static void send_outcome(int32_t outcome)
{
    ssize_t ignored = write(progress_fd, &outcome, sizeof outcome);
    (void)ignored;
    close(progress_fd);
    progress_fd = -1;
}

/* Memory, the update lock, the restart */

static int free_used_vm(void)
{
    int fd = open(DROP_CACHES, O_WRONLY | O_CREAT | O_TRUNC, 0666);

    if (fd < 0) {
        perror("free_used_vm");
        return -1;
    }
    if (write(fd, "3", 1) != 1) {
        perror("---");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

/* One memory line; each figure is divided in the width of its field. */
static void log_memory(const char *when)
{
    struct sysinfo info;
    unsigned long long unit;

    memset(&info, 0, sizeof info);
    sysinfo(&info);
    unit = info.mem_unit ? info.mem_unit : 1;
    fprintf(console_log, "v0.1:%s free: total %lld,free %lld ,used %lld ,shared %lld ,buffer %lld \n", when,
            (long long)((info.totalram * unit) / 1024), (long long)((info.freeram * unit) / 1024),
            (long long)(((unsigned long long)(info.totalram - info.freeram) * unit) / 1024),
            (long long)((info.sharedram * unit) / 1024), (long long)((info.bufferram * unit) / 1024));
}

/*
 * The console log's stream, or null. Opened without creating anything (a
 * /dev without the node must not get a regular file nobody reads) and
 * without taking the console as controlling terminal.
 */
PRIVATE FILE *open_console(void)
{
    int fd = open(console_path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    FILE *stream;

    if (fd < 0)
        return NULL;
    stream = fdopen(fd, "w");
    if (!stream)
        close(fd);
    return stream;
}

/*
 * Waits until no other updater runs, then holds the lock for the rest of the
 * process's life: the kernel drops it when the process ends, so a second
 * updater goes on only if the first died without restarting the board. An
 * update is never refused for want of a lock.
 */
static void take_update_lock(void)
{
    const char *path;
    int fd = update_lock_open(&path);

    if (fd < 0) {
        fprintf(console_log, "cannot create the update lock %s: %s; going on without it\n", path,
                update_lock_failure(errno));
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return;
    if (errno == EWOULDBLOCK) {
        fprintf(console_log, "waiting for the update already running\n");
        fflush(console_log);
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR)
            ;
        return;
    }
    fprintf(console_log, "cannot take the update lock %s: %s; going on without it\n", path, strerror(errno));
    close(fd);
}

/* Nothing printed may be lost to the restart. */
static void flush_logs(void)
{
    fflush(console_log);
    fflush(stdout);
    fflush(stderr);
}

static void restart_phase(void) __attribute__((noreturn));
static void restart_phase(void)
{
    fprintf(console_log, "do uart reboot after 15s ......\n");
    sleep(15);
    while (cnt-- != 0) {
        fprintf(console_log, "do uart reboot \n");
        sleep(1);
        if (do_uart_reboot(2) < 0)
            fprintf(console_log, "do uart 2 reboot error \n");
        if (do_uart_reboot(3) < 0)
            fprintf(console_log, "do uart 3 reboot error \n");
    }
    sleep(5);
    for (;;) {
        flush_logs();
        reboot(RB_AUTOBOOT);
        fprintf(console_log, "do uart reboot error \n");
        sleep(1);
    }
}

/* Where a read fault of the mapped image returns to. */
static sigjmp_buf image_fault;

static void on_image_fault(int sig)
{
    (void)sig;
    siglongjmp(image_fault, 1);
}

/*
 * pf_image_update with a read fault of the mapping (SIGBUS: the image file
 * shrank under the mapping, or the storage holding it failed a read) turned
 * into a failed update, so that the run still reports its outcome and
 * restarts the device. What the interrupted block had open stays open until
 * the restart.
 */
PRIVATE int apply_image(struct image_head *head, progress_callback callback)
{
    struct sigaction fault, previous;
    volatile int result = -1;

    memset(&fault, 0, sizeof fault);
    fault.sa_handler = on_image_fault;
    sigemptyset(&fault.sa_mask);
    sigaction(SIGBUS, &fault, &previous);
    if (sigsetjmp(image_fault, 1) == 0) {
        result = pf_image_update(head, callback);
    } else {
        result = -1;
        printf("error of image: reading the mapped image failed (bus error): the file shrank or its storage "
               "failed \n");
    }
    sigaction(SIGBUS, &previous, NULL);
    return result;
}

/* The stream on standard input (image_updater - FIFO): its header read and
 * bounded. 0, or -1 after the report. */
static int open_stream(struct stream_reader *stream)
{
    printf("input image name is %s \n", "-");
    if (stream_read_header(stream, STDIN_FILENO) != 0)
        return -1;
    printf("stream: 0x%x bytes of data in %u chunks of 0x%x, %u blocks \n", stream->head.data_len,
           stream->head.chunk_count, stream->head.chunk_size, stream->head.block_count);
    return 0;
}

/*
 * Opens the channel, maps the image (or reads a stream's header: the image
 * path "-") and applies it: 0 on success, -1 on failure.
 */
static int run_update(const char *program, const char *image_path, const char *channel_path, struct image_head *head)
{
    struct stream_reader stream;
    const int streamed = image_path && strcmp(image_path, "-") == 0;
    int result = -1;

    if (!channel_path) {
        fprintf(console_log, "usage: %s IMAGE FIFO\n", program);
        errno = EINVAL;
        perror("create fifo error");
        return -1;
    }
    /* blocks until the starter has opened the read end */
    progress_fd = open(channel_path, O_WRONLY);
    if (progress_fd < 0) {
        perror("create fifo error");
        return -1;
    }
    memset(&stream, 0, sizeof stream);
    if (streamed ? open_stream(&stream) != 0 : get_image_head(image_path, head) != 0) {
        fprintf(console_log, "error of get_imge_head \n");
    } else {
        fprintf(console_log, "open  ok !%s \n", "main");
        /* redundant slots (slots.conf): refused before anything is written */
        if (slots_prepare(console_log) != 0)
            ;
        else if ((streamed ? pf_stream_update(&stream, call_back_fun) : apply_image(head, call_back_fun)) == -1)
            fprintf(console_log, "error of pf_image_updat \n");
        /* and switched to only after every block succeeded */
        else if (slots_switch() == 0)
            result = 0;
    }
    stream_close(&stream);
    return result;
}

#ifdef IMAGE_EXTRA_TEST_SEAM
int image_updater_main(int argc, char **argv)
#else
int main(int argc, char **argv)
#endif
{
    struct image_head head;
    const char *program = argc > 0 && argv[0] ? argv[0] : "image_updater";
    const char *image_path = argc > 1 ? argv[1] : NULL;
    const char *channel_path = argc > 2 ? argv[2] : NULL;
    int updated;

    signal(SIGPIPE, SIG_IGN);
    memset(&head, 0, sizeof head);

    console_log = open_console();
    if (!console_log)
        console_log = stdout;
    fprintf(console_log, "input argv ");
    for (int i = 0; i < argc; i++)
        fprintf(console_log, "%d %s\n", i, argv[i]);
    take_update_lock();
    sync();
    sleep(5);

    log_memory("Before");
    if (free_used_vm() < 0)
        fprintf(console_log, "error of free mem but continue\n");
    sleep(1);
    log_memory("After ");

    updated = run_update(program, image_path, channel_path, &head) == 0;
    if (updated) {
        settle_version_backup();
#ifdef UPDATER_SIGNATURES
        /* success for a manifest image means the floor reads its version:
         * its replacement was written before the first block, so only the
         * rename is left to fail here */
        if (floor_pending && raise_image_floor(image_floor_path, floor_target) < 0)
            updated = 0;
#endif
    }
#ifdef UPDATER_SIGNATURES
    abandon_image_floor();
#endif
    if (updated) {
        relesse_image_head(&head);
        send_outcome(-1);
        sync();
        sleep(2);
    } else {
        relesse_image_head(&head);
        if (progress_fd >= 0)
            send_outcome(-2);
    }
    restart_phase();
}
