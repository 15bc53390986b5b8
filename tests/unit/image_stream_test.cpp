// The stream reader (image_stream): streams written by the image builder
// (its own reading of the format) fed through a real pipe in pieces of every
// size, and each way a stream can be damaged, malformed, cut short, signed
// with another key or refused by the device's rules. Every refusal is one
// "error of image: " line, and no byte of the refused chunk or of a later one
// is handed out.
#include "image_builder.h"
#include "image_stream.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_sign_ed25519.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using imgbuild::Block;
using imgbuild::Bytes;
using imgbuild::FileItem;
using testutil::contains;
using testutil::TempDir;

namespace
{

// Two distinct seeds: a stream signed with kOtherSeed has to fail against a device that holds only
// kSeed's public key, and the two-key cases combine both.
const imgbuild::Seed kSeed = imgbuild::test_seed(1);
const imgbuild::Seed kOtherSeed = imgbuild::test_seed(2);

// ---- feeding a stream through a pipe ----

struct Feed {
    // With 0 the writer sends the whole stream in one write; small pieces make the reader meet
    // partial reads inside chunk heads and data, and 4099 never lines up with 4096-byte chunks.
    size_t piece = 0;           // bytes per write (0: all at once)
    unsigned pause_us = 0;      // between writes
    // When the writer is behind, reads on the empty pipe then fail with EAGAIN instead of
    // blocking, yet the cases still expect the whole stream to be delivered.
    bool nonblocking = false;   // the reading end left O_NONBLOCK
    bool interrupt = false;     // SIGALRM every 100 us while reading, without SA_RESTART
    const char *name = "whole"; // for failure messages
};

// One delivered chunk, copied out of the caller's buffer because that buffer is reused by the next
// stream_next_chunk.
struct Delivered {
    uint32_t index, offset;
    Bytes data;
};

// The -2 defaults mean "never called": opened stays -2 only if stream_open never ran, and last
// stays -2 whenever stream_open refused.
struct Outcome {
    int opened = -2;               // stream_open
    std::vector<Delivered> chunks; // in the order they came
    // read_stream sets this to 99 when one more call after the end returns something else, so any
    // EXPECT_EQ on 0 or -1 then fails.
    int last = -2;                 // the stream_next_chunk that ended it (0 or -1)
    uint64_t position = 0;         // bytes read when it ended
    std::string out;               // everything printed
    // Left in the Outcome so that its fields (head, key_installed, has_version, raise_to,
    // position) can be checked after stream_close.
    stream_reader reader{};        // as left (closed)
    unsigned signals = 0;          // SIGALRMs taken while reading
};

// A device: no key unless one is written; compatible and floor in its folder.
struct Device {
    TempDir dir;
    std::string key = dir / "ed25519.pub";
    std::string compatible = dir / "compatible";
    std::string floor = dir / "image_floor";
    // The three pointers point into this Device's own strings, so the returned stream_device is
    // valid only while the Device lives and its paths are not reassigned.
    stream_device paths() const { return {key.c_str(), compatible.c_str(), floor.c_str()}; }
    // Writes the seed's public key as hex on one line, the one-key form of the key file that the
    // signature cases also build by hand.
    void hold_key(const imgbuild::Seed &seed) const
    {
        testutil::write_file(key, imgbuild::key_hex(imgbuild::public_key(seed)) + "\n");
    }
};

// Atomic because count_signal runs inside a signal handler while the test thread reads the count.
std::atomic<unsigned> g_signals{0};
void count_signal(int)
{
    g_signals++;
}

// Reads the stream from a pipe the way an engine would: open, then every
// chunk into buffers of the chunk size, until 0 or -1.
Outcome read_stream(const Bytes &stream, const Device &device, const Feed &feed = {})
{
    // fds[0] is read by the code under test; fds[1] is written by the writer thread.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // the writer sees a reader that stopped early as EPIPE, not as a signal
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    // With SIGPIPE ignored, the writer's write after an early refusal fails with EPIPE and its
    // loop ends, instead of the whole test process being killed.
    sigaction(SIGPIPE, &ignore, &old_pipe);
    // the pauses and signals go to the reading thread only
    sigset_t alarm_only, saved;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // SIGALRM is blocked before the writer thread starts, so that thread inherits a mask with
    // SIGALRM blocked and the timer's signals can only land in the thread that reads.
    pthread_sigmask(SIG_BLOCK, &alarm_only, &saved);
    std::thread writer([&] {
        // A piece of 0 means the whole stream at once; on an empty stream the loop never runs and
        // the writer just closes its end.
        const size_t piece = feed.piece ? feed.piece : stream.size();
        for (size_t at = 0; at < stream.size();) {
            const ssize_t n = write(fds[1], stream.data() + at, std::min(piece, stream.size() - at));
            // n <= 0 happens once the reading end has been closed after a refusal (EPIPE); the
            // writer gives up on the rest.
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
            if (feed.pause_us)
                usleep(feed.pause_us);
        }
        // Closing the write end is what the reader sees as the end of the stream.
        close(fds[1]);
    });
    // Only the calling thread gets its old mask back; the writer thread keeps SIGALRM blocked.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (feed.nonblocking)
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    struct sigaction alarm {
    }, old_alarm{};
    // The timer fires first after 100 us and then every 100 us; off is all zero and disarms it.
    itimerval every{{0, 100}, {0, 100}}, off{};
    if (feed.interrupt) {
        // sa_flags stays zero from the empty initialiser, which is what leaves SA_RESTART out.
        alarm.sa_handler = count_signal; // no SA_RESTART: a blocked read returns EINTR
        sigaction(SIGALRM, &alarm, &old_alarm);
        // The count is reset before the timer is armed, so o.signals counts only this read.
        g_signals = 0;
        setitimer(ITIMER_REAL, &every, nullptr);
    }

    Outcome o;
    const stream_device paths = device.paths();
    {
        testutil::CaptureOutput capture;
        // stream_open reads and checks the whole header; the chunk loop runs only when it returned
        // 0.
        o.opened = stream_open(&o.reader, fds[0], &paths);
        if (o.opened == 0) {
            // Both buffers are sized from the chunk size in the header just read: data receives
            // each chunk's bytes, stored receives a chunk's compressed bytes before they are
            // decoded.
            Bytes data(o.reader.head.chunk_size), stored(o.reader.head.chunk_size);
            stream_chunk chunk;
            // stream_next_chunk returns 1 for each chunk handed out, and 0 (clean end) or -1
            // (refusal) to stop the loop.
            while ((o.last = stream_next_chunk(&o.reader, data.data(), stored.data(), &chunk)) == 1)
                o.chunks.push_back({chunk.index, chunk.offset, Bytes(chunk.data, chunk.data + chunk.len)});
            // once ended, it stays ended
            if (stream_next_chunk(&o.reader, data.data(), stored.data(), &chunk) != o.last)
                o.last = 99;
            // Runs only after a successful open; a refused open is never closed here.
            stream_close(&o.reader);
        }
        // Output is captured only around stream_open and the chunk calls, so whatever the test
        // helpers print is never part of o.out.
        capture.stop();
        o.out = capture.all();
    }
    // The timer is disarmed before the old handler comes back, so no late SIGALRM falls on the
    // default action, which ends the process.
    if (feed.interrupt) {
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_alarm, nullptr);
        o.signals = g_signals;
    }
    // Read after stream_close, so it gives the count of bytes consumed when the reading ended.
    o.position = o.reader.position;
    // The reading end is closed before the join: a writer blocked on a full pipe after an early
    // refusal then gets EPIPE and returns, where otherwise the join would wait forever.
    close(fds[0]);
    writer.join();
    // SIGPIPE is restored only after the writer has finished, since it relies on the ignored
    // disposition until then.
    sigaction(SIGPIPE, &old_pipe, nullptr);
#ifdef UPDATER_SIGNATURES
    abandon_image_floor();
#endif
    return o;
}

// Concatenates the delivered chunks in arrival order, giving the data space read so far.
Bytes joined(const Outcome &o)
{
    Bytes all;
    for (const Delivered &d : o.chunks)
        all.insert(all.end(), d.data.begin(), d.data.end());
    return all;
}

// One refusal: exactly one line, "error of image: ..." holding message.
void expect_one_refusal(const Outcome &o, const std::string &message)
{
    // The output has to consist of exactly one line, so a refusal must not print a second line or
    // any other text.
    const auto lines = testutil::lines(o.out);
    ASSERT_EQ(1u, lines.size()) << o.out;
    // rfind with a start position of 0 only matches at the very beginning, so this checks that the
    // output starts with the prefix.
    EXPECT_EQ(0u, o.out.rfind("error of image: ", 0)) << o.out;
    EXPECT_TRUE(contains(o.out, message)) << "wanted: " << message << "\n" << o.out;
    // The line must end with a blank before its newline, the same as the updater's other lines.
    EXPECT_EQ(' ', lines[0].back()) << "the updater's lines end with a blank: " << o.out;
}

// ---- the streams ----

// Two flash blocks (one compressible, one not), a skipped block and a file
// set: 3 chunks and a bit at 4 KiB.
std::vector<Block> some_blocks()
{
    // Data space: 5000 bytes for mtd0, 6000 for mtd1, 0 for the skipped block and 584 for the file
    // set, 11584 bytes in all, which makes two full 4096-byte chunks and one of 3392 bytes.
    return {imgbuild::flash("/dev/mtd0", Bytes(5000, 0xA5), 0x20000),
            imgbuild::flash("/dev/mtd1", imgbuild::pattern(6000, 3)), imgbuild::skipped("boot"),
            imgbuild::files("settings", {FileItem("/mnt/mtd/etc/motd", FILE_ENTRY_WRITE, Bytes(300, 'm')),
                                         FileItem("/mnt/mtd/old", FILE_ENTRY_REMOVE)})};
}

// A zstd_level of 0 gives raw chunks (the "raw chunks" case), while level 3 or 19 lets the builder
// store a chunk as zstd when that is shorter.
imgbuild::Stream stream_of(std::vector<Block> blocks, int zstd_level = 0, uint32_t chunk = 4096)
{
    imgbuild::Stream s;
    s.blocks = std::move(blocks);
    s.chunk_size = chunk;
    s.zstd_level = zstd_level;
    return s;
}

// Takes the Stream by value, so setting the seed leaves the caller's Stream unsigned.
Bytes signed_stream(imgbuild::Stream s, const imgbuild::Seed &seed = kSeed)
{
    s.seed = seed;
    return imgbuild::build_stream(s);
}

// ---------------------------------------------------------------------------
// Well-formed streams, however the pipe hands them out

TEST(StreamRead, DeliversTheDataSpaceInOrderWhateverThePieces)
{
    struct Case {
        const char *name;
        imgbuild::Stream stream;
        // Whether the device holds kSeed's key; a signed stream has to be accepted both with the
        // key and without it.
        bool key;
    };
    imgbuild::Stream with_manifest = stream_of(some_blocks(), 3);
    with_manifest.manifest = imgbuild::manifest_bytes("board-a", 7);
    with_manifest.seed = kSeed;
    // Signed but without a manifest, so the device's compatible file and version floor play no
    // part.
    imgbuild::Stream signed_raw = stream_of(some_blocks());
    signed_raw.seed = kSeed;
    const Case cases[] = {
        {"raw chunks", stream_of(some_blocks()), false},
#ifdef UPDATER_ZSTD
        {"zstd where shorter", stream_of(some_blocks(), 3), false},
        {"signed, manifest, zstd, device with the key", with_manifest, true},
        {"64 KiB chunks, zstd", stream_of(some_blocks(), 19, 65536), false},
#endif
        {"signed, device with the key", signed_raw, true},
        {"signed, device without a key", signed_raw, false},
        {"no blocks at all", stream_of({}), false},
        {"a skipped block alone", stream_of({imgbuild::skipped("boot")}), false},
        {"data a whole number of chunks", stream_of({imgbuild::flash("/dev/mtd0", imgbuild::pattern(8192, 4))}), false},
        {"one short chunk", stream_of({imgbuild::flash("/dev/mtd0", imgbuild::pattern(1, 4))}), false},
    };
    // Each case is read once per feed: whole, byte by byte, 7-byte pieces, pieces that straddle
    // chunk boundaries, and 333-byte pieces every 50 us on a non-blocking read end.
    const Feed feeds[] = {{0, 0, false, false, "whole"},
                          {1, 0, false, false, "1 byte a write"},
                          {7, 0, false, false, "7 bytes"},
                          {4099, 0, false, false, "4099 bytes"},
                          {333, 50, true, false, "non-blocking"}};
    for (const Case &c : cases) {
        // Built once per case so every feed gets exactly the same bytes; the expected data space
        // comes from the builder's own layout of the blocks.
        const Bytes bytes = imgbuild::build_stream(c.stream);
        std::vector<block_desc> table;
        const Bytes data = imgbuild::stream_data(c.stream.blocks, &table);
        for (const Feed &feed : feeds) {
            SCOPED_TRACE(std::string(c.name) + ", " + feed.name);
            // A new Device for each feed, so no key or file left by one run can affect the next.
            Device device;
            if (c.key)
                device.hold_key(kSeed);
            const Outcome o = read_stream(bytes, device, feed);
            ASSERT_EQ(0, o.opened) << o.out;
            EXPECT_EQ(0, o.last) << o.out;
            EXPECT_EQ("", o.out);
            // The position has to equal the full stream length: trailer read, nothing left over
            // and nothing read beyond it.
            EXPECT_EQ(bytes.size(), o.position);
#ifdef UPDATER_SIGNATURES
            EXPECT_EQ(c.key ? 1 : 0, o.reader.key_installed);
#else
            EXPECT_EQ(0, o.reader.key_installed); // no signature is ever checked
#endif
            EXPECT_TRUE(data == joined(o));
            // Rounds up: 11584 bytes at 4096 make (11584 + 4095) / 4096 = 3 chunks, 8192 bytes
            // make exactly 2, one byte makes 1 and an empty data space makes 0.
            ASSERT_EQ((data.size() + c.stream.chunk_size - 1) / c.stream.chunk_size, o.chunks.size());
            for (size_t k = 0; k < o.chunks.size(); k++) {
                EXPECT_EQ(k, o.chunks[k].index);
                // Chunk k always starts k chunk sizes into the data space, and the last chunk is
                // the only one that can be shorter.
                EXPECT_EQ(k * c.stream.chunk_size, o.chunks[k].offset);
            }
        }
    }
}

// The header as the dispatcher walks it: the block table in the stream's
// data space, the manifest, the counts.
TEST(StreamRead, HeaderRecordsAsTheBuilderWroteThem)
{
    imgbuild::Stream s = stream_of(some_blocks());
    s.manifest = imgbuild::manifest_bytes("board-a", 9);
    const Bytes bytes = imgbuild::build_stream(s);
    std::vector<block_desc> table;
    // Only the block table is kept; it is the builder's description of each block, compared byte
    // for byte with what the reader parsed.
    imgbuild::stream_data(s.blocks, &table);

    Device device;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A single write before any reading: this relies on the whole stream fitting in the pipe's
    // buffer, since no other thread is reading yet.
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
    close(fds[1]);
    stream_reader r;
    const stream_device paths = device.paths();
    ASSERT_EQ(0, stream_open(&r, fds[0], &paths));
    EXPECT_EQ(4u, r.head.block_count);
    // The file set's 584 bytes are 4 + 2 * 140 + 300.
    EXPECT_EQ(11584u, r.head.data_len); // 5000 + 6000 + a file set of 4 + 2 * 140 + 300 bytes
    EXPECT_EQ(3u, r.head.chunk_count);
    // Only the manifest flag: this stream is unsigned and its chunks are raw.
    EXPECT_EQ(STREAM_FLAG_MANIFEST, r.head.flags);
    EXPECT_EQ(1, r.has_manifest);
    EXPECT_STREQ("board-a", r.manifest.compatible);
    EXPECT_EQ(9u, r.manifest.version);
    EXPECT_EQ(0, r.key_installed);
    ASSERT_EQ(table.size(), r.head.block_count);
    for (size_t k = 0; k < table.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(0, std::memcmp(&table[k], &r.blocks[k], sizeof(block_desc)));
    }
    // block 0 at the start of the data space, each after the one before
    EXPECT_EQ(0u, r.blocks[0].image_offset);
    EXPECT_EQ(5000u, r.blocks[1].image_offset);
    // The skipped block holds no data, so the file set (block 3) begins at the same offset, 11000.
    EXPECT_EQ(11000u, r.blocks[2].image_offset);
    EXPECT_EQ(0u, r.blocks[2].usedsize);
    EXPECT_EQ(11000u, r.blocks[3].image_offset);
    EXPECT_EQ(0x20000u, r.blocks[0].flash_offset);
    // nothing read past the header yet
    EXPECT_EQ(r.head.header_len, r.position);
    stream_close(&r);
    close(fds[0]);
}

// Signals without SA_RESTART interrupt the reads; each is taken up again.
TEST(StreamRead, InterruptedReadsGoOn)
{
    const Bytes bytes = imgbuild::build_stream(stream_of(some_blocks()));
    Device device;
    Feed feed;
    // 512-byte pieces with a 300 us pause while the timer fires every 100 us, so the reader is
    // blocked when several signals arrive and its read has to be restarted.
    feed.piece = 512;
    feed.pause_us = 300;
    feed.interrupt = true;
    const Outcome o = read_stream(bytes, device, feed);
    ASSERT_EQ(0, o.opened) << o.out;
    EXPECT_EQ(0, o.last) << o.out;
    EXPECT_EQ("", o.out);
    EXPECT_TRUE(imgbuild::stream_data(some_blocks(), nullptr) == joined(o));
    // Checks that the signals really arrived during the reading; without this the test would pass
    // even if nothing was interrupted.
    EXPECT_GT(o.signals, 10u) << "the reads were never interrupted";
}

// ---------------------------------------------------------------------------
// Damaged chunks: refused at the damage, nothing of it or after it handed out

TEST(StreamDamage, RefusedAtTheDamagedChunk)
{
    const imgbuild::Stream raw = stream_of(some_blocks());
    const Bytes good = imgbuild::build_stream(raw);
    // The offsets of each chunk head, the digests and the trailer in the good stream, which the
    // damaged copies below are built from.
    const imgbuild::StreamLayout at = imgbuild::stream_layout(good);
    // 11584 bytes make three chunks, so last is 2 and the trailer comes after chunk index n = 3.
    const uint32_t n = static_cast<uint32_t>(at.chunk_at.size()), last = n - 1;
    const std::string of_n = " of " + std::to_string(n);
    ASSERT_EQ(3u, n);
    // Overwrites one 32-bit field of chunk k's head; the cases use offset 0 for the index, 4 for
    // the encoding and 8 for the stored length, and the data follows a 12-byte head.
    auto with_head = [&](uint32_t k, size_t field, uint32_t value) {
        Bytes b = good;
        imgbuild::put_u32(b, at.chunk_at[k] + field, value);
        return b;
    };
    auto plus = [&](const Bytes &b, const Bytes &more) {
        Bytes out = b;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    // Flips a bit inside the trailer, so its length is right but its bytes differ from what the
    // header gives.
    Bytes trailer_changed = good;
    trailer_changed[at.trailer_at + 10] ^= 1;

    struct Case {
        const char *name;
        Bytes stream;
        uint32_t delivered; // chunks handed out before the refusal
        std::string message;
    };
    // delivered counts the chunks before the damage; for example a flip in chunk 1 lets chunk 0
    // through, while cuts or damage after the last chunk let all three through.
    const std::vector<Case> cases = {
        {"byte flipped in chunk 0", imgbuild::flip_chunk_byte(good, 0), 0, "chunk 0 does not match its digest"},
        {"byte flipped in chunk 1", imgbuild::flip_chunk_byte(good, 1, 4095), 1, "chunk 1 does not match its digest"},
        {"byte flipped in the last chunk", imgbuild::flip_chunk_byte(good, last, 5), last,
         "chunk " + std::to_string(last) + " does not match its digest"},
        {"chunks 0 and 1 reordered", imgbuild::swap_chunks(good, 0, 1), 0,
         "chunk 1 arrived where chunk 0 was expected (out of order)"},
        {"chunks 1 and 2 reordered", imgbuild::swap_chunks(good, 1, 2), 1,
         "chunk 2 arrived where chunk 1 was expected (out of order)"},
        {"chunk 0 sent twice",
         plus(imgbuild::cut_at_chunk(good, 1), Bytes(good.begin() + at.chunk_at[0], good.begin() + at.chunk_at[1])), 1,
         "chunk 0 arrived where chunk 1 was expected"},
        {"index changed", with_head(1, 0, 7), 1, "chunk 7 arrived where chunk 1 was expected"},
        {"stored length changed", with_head(1, 8, 4095), 1, "chunk 1: 4095 bytes stored raw, not its 4096"},
        {"encoding changed to zstd", with_head(2, 4, STREAM_ENCODING_ZSTD), 2,
         "chunk 2 is zstd-compressed, and the stream header announces raw chunks only"},
        {"unknown encoding", with_head(0, 4, 7), 0, "chunk 0: unknown encoding 7"},
        {"cut before chunk 0", imgbuild::cut_at_chunk(good, 0), 0,
         "ends at byte " + std::to_string(at.chunk_at[0]) + ", before chunk 0" + of_n},
        {"cut before chunk 1", imgbuild::cut_at_chunk(good, 1), 1, "before chunk 1" + of_n},
        {"cut inside chunk 1's head", imgbuild::cut_at_chunk(good, 1, 5), 1, "inside the head of chunk 1" + of_n},
        {"cut inside chunk 1", imgbuild::cut_at_chunk(good, 1, 12 + 100), 1, "inside chunk 1 (100 of its 4096 bytes)"},
        {"cut inside the last chunk", imgbuild::cut_at_chunk(good, last, 12 + 3391), last, "(3391 of its 3392 bytes)"},
        {"cut before the trailer", imgbuild::cut_at_chunk(good, n), n,
         "ends at byte " + std::to_string(at.trailer_at) + ", before its 124-byte trailer"},
        {"cut inside the trailer", Bytes(good.begin(), good.end() - 1), n, "inside its 124-byte trailer"},
        {"trailer changed", trailer_changed, n,
         "stream trailer at byte " + std::to_string(at.trailer_at) + " is not the one its header gives"},
        {"bytes after the trailer", plus(good, {0}), n,
         "stream goes on past its trailer, at byte " + std::to_string(good.size())},
        {"a second stream after the trailer", plus(good, good), n, "goes on past its trailer"},
    };
    for (const Case &c : cases) {
        // Each damage is read whole and in 5-byte pieces, so the refusal cannot depend on where a
        // read happens to stop.
        for (const Feed &feed : {Feed{}, Feed{5, 0, false, false, "5 bytes a write"}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + feed.name);
            Device device;
            const Outcome o = read_stream(c.stream, device, feed);
            ASSERT_EQ(0, o.opened) << o.out;
            EXPECT_EQ(-1, o.last);
            ASSERT_EQ(c.delivered, o.chunks.size());
            // Whatever was delivered before the refusal has to be a correct prefix of the data
            // space, never bytes taken from the damaged chunk.
            const Bytes data = imgbuild::stream_data(raw.blocks, nullptr);
            EXPECT_TRUE(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(joined(o).size())) == joined(o));
            expect_one_refusal(o, c.message);
        }
    }
}

#ifdef UPDATER_ZSTD
TEST(StreamDamage, CompressedChunkDamaged)
{
    // Level 3 stores chunk 0 (mostly 5000 bytes of 0xA5) as zstd, and the assertion below checks
    // that it did.
    const Bytes good = imgbuild::build_stream(stream_of(some_blocks(), 3));
    const imgbuild::StreamLayout at = imgbuild::stream_layout(good);
    ASSERT_EQ(STREAM_ENCODING_ZSTD, at.encoding[0]);
    Bytes longer = good;
    // One byte more is still inside the allowed range, so it reaches the digest check and fails
    // there, as the digest covers the stored bytes.
    imgbuild::put_u32(longer, at.chunk_at[0] + 8, at.stored_len[0] + 1);
    Bytes over = good;
    // 4097 and 0 are outside 1 to the chunk size and are refused with their own message, before
    // any digest.
    imgbuild::put_u32(over, at.chunk_at[0] + 8, 4097);
    Bytes empty = good;
    imgbuild::put_u32(empty, at.chunk_at[0] + 8, 0);
    struct Case {
        const char *name;
        Bytes stream;
        std::string message;
    };
    const Case cases[] = {
        {"byte flipped in a zstd chunk", imgbuild::flip_chunk_byte(good, 0, 3), "chunk 0 does not match its digest"},
        {"stored length one more", longer, "chunk 0 does not match its digest"},
        {"stored length above the chunk size", over, "chunk 0: 4097 compressed bytes, not 1 to the chunk size 4096"},
        {"stored length 0", empty, "chunk 0: 0 compressed bytes, not 1 to the chunk size 4096"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const Outcome o = read_stream(c.stream, device);
        ASSERT_EQ(0, o.opened) << o.out;
        EXPECT_EQ(-1, o.last);
        EXPECT_EQ(0u, o.chunks.size());
        expect_one_refusal(o, c.message);
    }
}
#endif

// ---------------------------------------------------------------------------
// The header: its bounds, before any chunk is read

TEST(StreamHeader, BoundsRefuseBeforeAnyChunk)
{
    const imgbuild::Stream base = stream_of(some_blocks());
    const Bytes good = imgbuild::build_stream(base);
    const imgbuild::StreamLayout at = imgbuild::stream_layout(good);
    // Writes one 32-bit header field; the cases use 8 format, 12 header length, 16 flags, 20 chunk
    // size, 24 chunk count, 28 block count, 32 data length and 36 digest type.
    auto field = [&](size_t offset, uint32_t value) {
        Bytes b = good;
        imgbuild::put_u32(b, offset, value);
        return b;
    };
    // A field of block k's descriptor in the table: offset 64 is its size, 76 usedsize, 80
    // image_offset and 84 flash_offset.
    auto desc_field = [&](uint32_t k, size_t offset, uint32_t value) {
        return field(at.blocks_at + k * sizeof(block_desc) + offset, value);
    };
    Bytes magic = good;
    magic[0] = 'J';
    Bytes reserved = good;
    // Byte 47 is the last of the 48 bytes that begin a header, and it must be 0.
    reserved[47] = 1;
    Bytes unterminated = good;
    // Fills the 64 name bytes at the start of block 1's descriptor, leaving no terminating zero.
    std::memset(unterminated.data() + at.blocks_at + sizeof(block_desc), 'n', 64);
    // 11584 is 0x2d40 in the hex the messages use; with 4096-byte chunks that is 3 chunks.
    const uint32_t data_len = 11584, chunks = 3; // 0x2d40 bytes
    auto hex = [](uint64_t v) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(text);
    };
    // 4100 chunks of 4 KiB: the header would not fit the cap
    Bytes too_many = field(24, 4100);
    // Sets the data length to exactly 4100 chunks, so the counts agree with each other and only
    // the header size cap can refuse.
    imgbuild::put_u32(too_many, 32, 4100 * 4096);
    // With the 32-byte digests that StreamFormat steps through, the 4100 digests alone take 131200
    // bytes, more than the 131072 cap.
    const uint64_t too_many_len = STREAM_HEAD_LEN + 4 * sizeof(block_desc) + 4100 * STREAM_DIGEST_LEN;
    // one chunk more than the data needs, header_len to match
    Bytes extra_chunk = field(24, chunks + 1);
    // One more chunk adds one 32-byte digest, so header_len is raised to match and the count check
    // against data_len is the one that refuses.
    imgbuild::put_u32(extra_chunk, 12, at.header_len + 32);
    // the blocks hold less than data_len: block 3's usedsize shrinks
    Bytes sum = desc_field(3, 76, 500);
    imgbuild::Image image;
    image.blocks = some_blocks();
    // A valid image built by the image builder from the same blocks, which has to be refused as
    // not being a stream at all.
    const Bytes an_image = imgbuild::build(image);

    struct Case {
        const char *name;
        Bytes stream;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an image, not a stream", an_image, "not a stream: its first 8 bytes are not \"IUSTREAM\""},
        {"magic", magic, "not a stream"},
        {"format 2", field(8, 2), "stream format 2; this updater reads format 1"},
        {"digest type 2", field(36, 2), "stream digest type 2; this updater knows 1 (SHA-256)"},
        {"unknown flag", field(16, 0x8), "stream header flags 0x8: unknown flags 0x8"},
        {"reserved byte", reserved, "stream header byte 47 is 0x01, not 0"},
        {"chunk size 3000", field(20, 3000), "stream chunk size 3000: not a power of two from 4096 to 1048576"},
        {"chunk size 2048", field(20, 2048), "stream chunk size 2048"},
        {"chunk size 2 MiB", field(20, 2 << 20), "stream chunk size 2097152"},
        {"chunk size 0", field(20, 0), "stream chunk size 0"},
        {"257 blocks", field(28, 257), "stream of 257 blocks, more than 256"},
        {"chunk count one short", field(24, chunks - 1),
         "stream of 2 chunks, but " + hex(data_len) + " bytes of data make 3 chunks of 4096 bytes"},
        {"chunk count one over", extra_chunk,
         "stream of 4 chunks, but " + hex(data_len) + " bytes of data make 3 chunks"},
        {"data length a chunk more", field(32, data_len + 4096),
         "stream of 3 chunks, but " + hex(data_len + 4096) + " bytes of data make 4 chunks"},
        {"header over the cap", too_many,
         "stream header of " + std::to_string(too_many_len) + " bytes, more than 131072"},
        {"header length off by one", field(12, at.header_len + 1),
         "stream header length " + std::to_string(at.header_len + 1) + ", but its counts and flags make " +
             std::to_string(at.header_len)},
        {"manifest flag without a manifest", field(16, STREAM_FLAG_MANIFEST),
         "but its counts and flags make " + std::to_string(at.header_len + 72)},
        {"signed flag without a signature", field(16, STREAM_FLAG_SIGNED),
         "but its counts and flags make " + std::to_string(at.header_len + 64)},
        {"name without a NUL", unterminated, "block 1: name has no terminating zero byte within 64 bytes"},
        {"size 0", desc_field(2, 64, 0), "block 2 (boot): size 0; a stream's block table has no end marker"},
        {"a gap before block 1", desc_field(1, 80, 5004),
         "block 1 (/dev/mtd1): data at 0x138c, not at 0x1388 where the data before it ends"},
        {"block 1 overlapping block 0", desc_field(1, 80, 4000), "block 1 (/dev/mtd1): data at 0xfa0, not at 0x1388"},
        {"a file set of 3 bytes", desc_field(3, 76, 3), "block 3 (file set settings): usedsize 0x3 holds no file_cnt"},
        {"a skipped block with data", desc_field(2, 76, 1), "block 2 (skipped boot): usedsize 0x1, not 0"},
        {"blocks holding less than the data", sum,
         "stream blocks hold " + hex(data_len - 84) + " bytes of data, its header " + hex(data_len)},
        {"an empty stream", Bytes{}, "stream ends at byte 0, inside the 48 bytes that begin a stream header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const Outcome o = read_stream(c.stream, device);
        EXPECT_EQ(-1, o.opened);
        EXPECT_TRUE(o.chunks.empty());
        // nothing past the header read
        EXPECT_LE(o.position, std::max<uint64_t>(at.header_len, STREAM_HEAD_LEN));
        expect_one_refusal(o, c.message);
    }
}

// The stream ending at every byte of a signed header with a manifest.
TEST(StreamHeader, EndInsideEveryField)
{
    imgbuild::Stream s = stream_of(some_blocks());
    s.manifest = imgbuild::manifest_bytes("board-a", 3);
    const Bytes good = signed_stream(s);
    // This header also holds the manifest and the signature, so the cut points cover every field.
    const uint32_t header_len = imgbuild::stream_layout(good).header_len;
    Device device;
    device.hold_key(kSeed);
    // Every prefix shorter than the header; below STREAM_HEAD_LEN the message speaks of the fixed
    // start, from there on of the full header length.
    for (uint32_t len = 0; len < header_len; len++) {
        SCOPED_TRACE(len);
        const Outcome o = read_stream(Bytes(good.begin(), good.begin() + len), device);
        EXPECT_EQ(-1, o.opened);
        // The reader consumed every byte offered before it saw the end.
        EXPECT_EQ(len, o.position);
        expect_one_refusal(o, "stream ends at byte " + std::to_string(len) + ", inside " +
                                  (len < STREAM_HEAD_LEN ? std::string("the 48 bytes that begin a stream header")
                                                         : "its header of " + std::to_string(header_len) + " bytes"));
    }
}

#ifdef UPDATER_SIGNATURES
// ---------------------------------------------------------------------------
// The signature and the device's rules, as for image files

TEST(StreamSignature, CheckedAgainstTheDeviceKeys)
{
    const imgbuild::Stream base = stream_of(some_blocks());
    const Bytes good = signed_stream(base);
    const imgbuild::StreamLayout at = imgbuild::stream_layout(good);
    Bytes changed = good; // block 0's flash_offset, after signing
    // Block 0's flash_offset is changed after signing, so the signed bytes no longer match the
    // signature.
    imgbuild::put_u32(changed, at.blocks_at + 84, 0x40000);
    Bytes digest_changed = good; // a chunk digest, after signing
    // Byte 40 falls inside chunk 1's 32-byte digest (bytes 32 to 63), which shows that the chunk
    // digests are covered by the signature.
    digest_changed[at.digests_at + 40] ^= 0x80;
    const std::string key1 = imgbuild::key_hex(imgbuild::public_key(kSeed));
    const std::string key2 = imgbuild::key_hex(imgbuild::public_key(kOtherSeed));
    const std::string key3 = imgbuild::key_hex(imgbuild::public_key(imgbuild::test_seed(3)));

    struct Case {
        const char *name;
        Bytes stream;
        // The text of the key file as written; lines starting with '#' and several keys appear in
        // the cases.
        std::optional<std::string> key_file; // nullopt: no key
        const char *message;                 // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"signed, the device's key", good, key1 + "\n", nullptr},
        {"signed, the second of two keys", good, "# rotation\n" + key2 + "\n" + key1 + "\n", nullptr},
        {"signed, no key on the device", good, std::nullopt, nullptr},
        {"unsigned, no key on the device", imgbuild::build_stream(base), std::nullopt, nullptr},
        {"unsigned, a key", imgbuild::build_stream(base), key1 + "\n",
         "unsigned: the stream header carries no signature"},
        {"another key", signed_stream(base, kOtherSeed), key1 + "\n",
         "stream header signature does not verify against the device key"},
        {"none of two keys", good, key2 + "\n" + key3 + "\n", "does not verify against any of the 2 device keys"},
        {"header changed after signing", changed, key1 + "\n",
         "stream header signature does not verify against the device key"},
        {"a digest changed after signing", digest_changed, key1 + "\n", "does not verify against the device key"},
        {"malformed key file", good, "not a key\n", "is malformed: line 1 is not 64 hexadecimal digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        if (c.key_file)
            testutil::write_file(device.key, *c.key_file);
        const Outcome o = read_stream(c.stream, device);
        if (!c.message) {
            ASSERT_EQ(0, o.opened) << o.out;
            EXPECT_EQ(0, o.last) << o.out;
            EXPECT_EQ("", o.out);
            // key_installed is 1 only when a key file exists, whether or not the stream was
            // signed, as long as it was accepted.
            EXPECT_EQ(c.key_file ? 1 : 0, o.reader.key_installed);
            continue;
        }
        EXPECT_EQ(-1, o.opened);
        EXPECT_TRUE(o.chunks.empty());
        // A refusal at this point still means the whole header was read, and no byte beyond it.
        EXPECT_EQ(imgbuild::stream_layout(c.stream).header_len, o.position) << "refused right after the header";
        expect_one_refusal(o, c.message);
    }
}

// A header signature is never an image's, nor the other way round: the
// message signed for a stream holds a 16-byte context before the digest.
TEST(StreamSignature, AnImageSignatureDoesNotSignAHeader)
{
    const Bytes good = signed_stream(stream_of(some_blocks()));
    const uint32_t header_len = imgbuild::stream_layout(good).header_len;
    // the header signed the way an image is: Ed25519 over the SHA-512 of the
    // bytes before the signature
    imgbuild::Image as_image;
    // The header as signed, from its first byte through its 64-byte signature.
    Bytes header(good.begin(), good.begin() + header_len);
    Bytes resigned = good;
    uint8_t digest[64];
    // SHA-512 of every header byte before the signature, the digest an image signature is made
    // over.
    crypto_hash_sha512(digest, header.data(), header_len - 64);
    uint8_t pk[32], sk[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, kSeed.data());
    // Overwrites the signature in the copy with one made the image way, using the same key.
    crypto_sign_ed25519_detached(resigned.data() + header_len - 64, nullptr, digest, sizeof digest, sk);
    Device device;
    device.hold_key(kSeed);
    // The key is the right one, so the refusal comes only from the different signed message.
    expect_one_refusal(read_stream(resigned, device), "stream header signature does not verify");
    // The same device accepts the stream as it was signed, so the refusal above cannot be blamed
    // on the device's key.
    EXPECT_EQ(0, read_stream(good, device).last);
}

TEST(StreamAcceptance, ManifestAgainstTheDevice)
{
    struct Case {
        const char *name;
        // The manifest's compatible string and version; nullopt builds the stream without a
        // manifest.
        std::optional<std::pair<std::string, uint64_t>> manifest;
        std::optional<std::string> family, floor; // the device's files
        const char *message;                      // nullptr: accepted
    };
    // The version floor accepts a version equal to it and refuses one below it; a device with a
    // family or a floor refuses a stream without a manifest.
    const Case cases[] = {
        {"no manifest, no family, no floor", std::nullopt, std::nullopt, std::nullopt, nullptr},
        {"no manifest, a floor", std::nullopt, std::nullopt, "3\n",
         "no manifest in the stream header, and this device has "},
        {"no manifest, a family", std::nullopt, "board-a\n", std::nullopt,
         "no manifest in the stream header, and this device has "},
        {"its family", std::make_pair("board-a", 4), "board-a\n", "3\n", nullptr},
        {"another family", std::make_pair("board-b", 4), "board-a\n", std::nullopt,
         "made for board-b, this device is board-a"},
        {"older than the floor", std::make_pair("board-a", 2), std::nullopt, "3\n",
         "version 2 is older than this device's 3"},
        {"the floor's version", std::make_pair("board-a", 3), std::nullopt, "3\n", nullptr},
        {"a malformed floor", std::make_pair("board-a", 3), std::nullopt, "x\n", "version floor"},
        {"a control byte in the name", std::make_pair(std::string("board\x01", 6), 3), std::nullopt, std::nullopt,
         "stream manifest: compatible holds a byte that is not printable ASCII (byte 5 is 0x01)"},
        {"an empty compatible", std::make_pair("", 3), std::nullopt, std::nullopt,
         "stream manifest: compatible is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        imgbuild::Stream s = stream_of(some_blocks());
        if (c.manifest)
            s.manifest = imgbuild::manifest_bytes(c.manifest->first, c.manifest->second);
        Device device;
        device.hold_key(kSeed);
        if (c.family)
            testutil::write_file(device.compatible, *c.family);
        if (c.floor)
            testutil::write_file(device.floor, *c.floor);
        const Outcome o = read_stream(signed_stream(s), device);
        if (c.message) {
            EXPECT_EQ(-1, o.opened);
            expect_one_refusal(o, c.message);
            // A refusal must not leave a replacement floor file next to the floor.
            EXPECT_FALSE(testutil::exists(device.floor + ".new"));
            continue;
        }
        ASSERT_EQ(0, o.opened) << o.out;
        EXPECT_EQ(0, o.last) << o.out;
        EXPECT_EQ(c.manifest ? 1 : 0, o.reader.has_version);
        // raise_to holds the manifest version when accepted, and stays 0 without a manifest.
        EXPECT_EQ(c.manifest ? c.manifest->second : 0, o.reader.raise_to);
    }
}

// A version above the floor: opening the stream writes nothing (a later
// check may still refuse the update); the floor's replacement is made ready
// by the engine right before the first block, as for an image file.
TEST(StreamAcceptance, OpeningWritesNoFloor)
{
    imgbuild::Stream s = stream_of(some_blocks());
    s.manifest = imgbuild::manifest_bytes("board-a", 8);
    const Bytes bytes = signed_stream(s);
    Device device;
    device.hold_key(kSeed);
    // The floor is 5 and the stream's version is 8, so the stream is accepted and the floor could
    // be raised.
    testutil::write_file(device.floor, "5\n");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
    close(fds[1]);
    stream_reader r;
    const stream_device paths = device.paths();
    ASSERT_EQ(0, stream_open(&r, fds[0], &paths));
    EXPECT_FALSE(testutil::exists(device.floor + ".new"));
    EXPECT_EQ(1, r.has_version);
    EXPECT_EQ(8u, r.raise_to);
    stream_close(&r);
    close(fds[0]);
    // Still the same bytes after open and close, so neither one wrote the floor.
    EXPECT_EQ("5\n", testutil::read_file(device.floor));
}
#endif

#ifdef UPDATER_ZSTD
// ---------------------------------------------------------------------------
// zstd frames, verified but hostile: the frame checks before the decoder

// A zstd frame made by hand: one RLE block of `size` bytes `value`; window
// descriptor wd (a frame that is not single-segment), or single-segment with
// its content size (size unless given); an optional dictionary id and
// checksum.
Bytes zstd_frame(uint8_t value, uint32_t size, std::optional<uint8_t> wd, bool checksum = false, uint32_t dict = 0,
                 std::optional<uint32_t> content_size = std::nullopt)
{
    // Every zstd frame starts with these four magic bytes; the frame header descriptor comes next.
    Bytes f = {0x28, 0xB5, 0x2F, 0xFD};
    uint8_t fhd = 0;
    if (!wd)
        fhd |= 0x20 | 0x40; // single segment, 2-byte content size (value - 256)
    if (checksum)
        fhd |= 0x04;
    // A dictionary id field size of 3 means a 4-byte id, written little-endian below.
    if (dict)
        fhd |= 0x03; // 4-byte dictionary id
    f.push_back(fhd);
    // The window descriptor's top five bits are an exponent over 2^10 and its low three bits
    // eighths: 0x10 is 2^12 = 4096, 0x38 is 2^17, and 0x11 is 4096 + 512 = 4608.
    if (wd)
        f.push_back(*wd);
    if (dict)
        for (int k = 0; k < 4; k++)
            f.push_back(static_cast<uint8_t>(dict >> (8 * k)));
    if (!wd) {
        // For 4096 bytes this stores 3840 (0x0F00), low byte first.
        const uint32_t fcs = content_size.value_or(size) - 256;
        f.push_back(static_cast<uint8_t>(fcs));
        f.push_back(static_cast<uint8_t>(fcs >> 8));
    }
    // A 3-byte block header, little-endian: the size shifted left by 3, block type 1 (RLE) in bits
    // 1 and 2, and bit 0 set for the last block; for 4096 bytes this is 0x8003.
    const uint32_t block = size << 3 | 1 << 1 | 1; // last, RLE
    for (int k = 0; k < 3; k++)
        f.push_back(static_cast<uint8_t>(block >> (8 * k)));
    // An RLE block carries a single byte, repeated size times when decoded.
    f.push_back(value);
    if (checksum)
        f.insert(f.end(), {0, 0, 0, 0}); // never XXH64's
    return f;
}

TEST(StreamZstd, FrameChecksBeforeTheDecoder)
{
    // three chunks of 4 KiB; chunk 1, all 0x5a, is the one stored as given
    Bytes data = imgbuild::pattern(3 * 4096, 9);
    // Chunk 1 of the data is all 0x5a, so a frame of 4096 bytes of 0x5a decodes to exactly that
    // chunk.
    std::fill(data.begin() + 4096, data.begin() + 8192, 0x5a);
    // Two frames of 2048 bytes add up to the chunk's 4096, so only the rule of one frame per chunk
    // can refuse them.
    Bytes two_frames = zstd_frame(0x5a, 2048, 0x10);
    const Bytes second = zstd_frame(0x5a, 2048, 0x10);
    two_frames.insert(two_frames.end(), second.begin(), second.end());
    Bytes trailing = zstd_frame(0x5a, 4096, 0x10);
    trailing.push_back(0);
    // A skippable frame carrying four bytes of payload and no compressed data, the case named "a
    // skippable frame".
    const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    Bytes truncated = zstd_frame(0x5a, 4096, 0x10);
    // Drops the RLE byte, so the frame ends inside its only block.
    truncated.pop_back();

    struct Case {
        const char *name;
        Bytes frame;
        const char *message; // nullptr: decoded to the chunk's bytes
    };
    // With no message the frame has to decode; "other bytes than the chunk's" is accepted because
    // the digest is made over the frame as stored.
    const Case cases[] = {
        {"window of the chunk size (2^12)", zstd_frame(0x5a, 4096, 0x10), nullptr},
        {"single segment, content size given", zstd_frame(0x5a, 4096, std::nullopt), nullptr},
        {"window of 2^17", zstd_frame(0x5a, 4096, 0x38),
         "chunk 1: zstd window of 131072 bytes, above the chunk size 4096"},
        {"window of 2^12 + 2^9", zstd_frame(0x5a, 4096, 0x11),
         "chunk 1: zstd window of 4608 bytes, above the chunk size 4096"},
        {"content size one above the chunk", zstd_frame(0x5a, 4096, std::nullopt, false, 0, 4097),
         "chunk 1: zstd window of 4097 bytes, above the chunk size 4096"},
        {"content size one below the chunk", zstd_frame(0x5a, 4096, std::nullopt, false, 0, 4095),
         "chunk 1: zstd frame of 4095 bytes, not the chunk's 4096"},
        {"half the chunk's bytes", zstd_frame(0x5a, 2048, 0x10),
         "chunk 1: zstd frame gives 2048 bytes, not the chunk's 4096"},
        {"other bytes than the chunk's", zstd_frame(0x5b, 4096, 0x10), nullptr},
        {"two frames", two_frames, "chunk 1: not exactly one zstd frame in its"},
        {"a byte after the frame", trailing, "chunk 1: not exactly one zstd frame in its"},
        {"a skippable frame", skippable, "chunk 1: a skippable zstd frame, no compressed data"},
        {"a dictionary frame", zstd_frame(0x5a, 4096, 0x10, false, 7), "chunk 1: zstd frame does not decompress: "},
        {"a wrong checksum", zstd_frame(0x5a, 4096, 0x10, true), "chunk 1: zstd frame does not decompress: "},
        {"a truncated frame", truncated, "chunk 1: not exactly one zstd frame"},
        {"three bytes", Bytes{0x28, 0xB5, 0x2F}, "chunk 1: its 3 bytes end inside a zstd frame header"},
        {"a frame header cut short", Bytes{0x28, 0xB5, 0x2F, 0xFD, 0x00},
         "chunk 1: its 5 bytes end inside a zstd frame header"},
        {"not zstd", Bytes(100, 0x55), "chunk 1: no zstd frame: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        imgbuild::Stream s = stream_of({imgbuild::flash("/dev/mtd0", data)});
        // Chunk 1 is stored as the given bytes with zstd encoding; the builder computes the digest
        // over those bytes, so each frame passes the digest and reaches the frame checks.
        s.stored[1] = {STREAM_ENCODING_ZSTD, c.frame};
        Device device;
        const Outcome o = read_stream(imgbuild::build_stream(s), device);
        ASSERT_EQ(0, o.opened) << o.out;
        if (!c.message) {
            // a verified frame gives what it holds: the digest covers the frame, not the data
            EXPECT_EQ(0, o.last) << o.out;
            ASSERT_EQ(3u, o.chunks.size());
            // For these frames the last byte is the RLE value, so the chunk should be 4096 copies
            // of it.
            EXPECT_TRUE(Bytes(4096, c.frame[c.frame.size() - 1]) == o.chunks[1].data);
            continue;
        }
        EXPECT_EQ(-1, o.last);
        // Chunk 0 is raw and is delivered before the refusal at chunk 1.
        EXPECT_EQ(1u, o.chunks.size());
        expect_one_refusal(o, c.message);
    }
}

// The caller gives no buffer for compressed bytes to a stream that has them.
TEST(StreamZstd, NoBufferForCompressedBytes)
{
    // Level 3 makes chunk 0 zstd, so the very first chunk needs a buffer for its stored bytes.
    const Bytes bytes = imgbuild::build_stream(stream_of(some_blocks(), 3));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fds[1], bytes.data(), bytes.size()));
    close(fds[1]);
    Device device;
    stream_reader r;
    const stream_device paths = device.paths();
    testutil::CaptureOutput capture;
    ASSERT_EQ(0, stream_open(&r, fds[0], &paths));
    Bytes data(r.head.chunk_size);
    stream_chunk chunk;
    // With nullptr as the buffer for compressed bytes, the call has to refuse rather than read the
    // chunk.
    const int got = stream_next_chunk(&r, data.data(), nullptr, &chunk);
    capture.stop();
    stream_close(&r);
    close(fds[0]);
    EXPECT_EQ(-1, got);
    EXPECT_TRUE(contains(capture.all(), "error of image: chunk 0 is zstd-compressed, and no buffer was given"))
        << capture.all();
}
#endif

#ifndef UPDATER_ZSTD
// Built without zstd: a stream announcing compressed chunks is refused at its
// header; raw chunks still work (StreamRead).
TEST(StreamZstd, RefusedAtTheHeaderWhenBuiltWithout)
{
    imgbuild::Stream s = stream_of(some_blocks());
    // Only the magic bytes are stored for chunk 1; the header's zstd flag is what has to be
    // refused, before any chunk is read.
    s.stored[1] = {STREAM_ENCODING_ZSTD, Bytes{0x28, 0xB5, 0x2F, 0xFD}};
    s.flags = STREAM_FLAG_ZSTD;
    Device device;
    const Outcome o = read_stream(imgbuild::build_stream(s), device);
    EXPECT_EQ(-1, o.opened);
    expect_one_refusal(o, "stream of zstd-compressed chunks, and this updater is built without zstd");
}
#endif

// The helpers the tools share with the device: the same bytes as the
// builder's own reading of the format.
TEST(StreamFormat, DigestMessageAndTrailerAsTheBuilderMakesThem)
{
    imgbuild::Stream s = stream_of(some_blocks());
    const Bytes bytes = signed_stream(s);
    const imgbuild::StreamLayout at = imgbuild::stream_layout(bytes);
    // For each chunk, the library's digest over its head and stored bytes must equal the digest
    // the builder placed in the header.
    for (size_t k = 0; k < at.chunk_at.size(); k++) {
        stream_chunk_head head;
        std::memcpy(&head, bytes.data() + at.chunk_at[k], sizeof head);
        uint8_t digest[STREAM_DIGEST_LEN];
        stream_chunk_digest(&head, bytes.data() + at.chunk_at[k] + sizeof head, digest);
        // Digests are 32 bytes each, laid out in chunk order from digests_at.
        EXPECT_EQ(0, std::memcmp(digest, bytes.data() + at.digests_at + 32 * k, 32)) << k;
    }
    uint8_t message[STREAM_SIGNED_MESSAGE_LEN];
    // The signed message is built from the header bytes before the 64-byte signature, and kSeed's
    // public key must verify it.
    stream_signed_message(bytes.data(), at.header_len - 64, message);
    const imgbuild::PublicKey pk = imgbuild::public_key(kSeed);
    EXPECT_EQ(
        0, crypto_sign_ed25519_verify_detached(bytes.data() + at.header_len - 64, message, sizeof message, pk.data()));
    image_tail tail;
    // The trailer depends only on the header length, and it must match the builder's trailer byte
    // for byte.
    stream_trailer(at.header_len, &tail);
    EXPECT_EQ(0, std::memcmp(&tail, bytes.data() + at.trailer_at, sizeof tail));
    // The trailer is the last thing in the stream, nothing comes after it.
    EXPECT_EQ(bytes.size(), at.trailer_at + IMAGE_TAIL_LEN);
}

} // namespace
