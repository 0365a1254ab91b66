// Asynchronous file I/O for the media graphs: a worker thread running posted tasks in order, a
// reader that reads ahead from a file (or from PCM pushed by the application) and a writer that
// writes behind, so the ticker thread only ever touches in-memory buffers.
#ifndef KIV_AUDIO_ASYNC_FILE_IO_H_
#define KIV_AUDIO_ASYNC_FILE_IO_H_

#include <cstddef>
#include <cstdint>

#include "audio/message_block.h"

// Returned by async_reader_read while the data asked for is still being read.
inline constexpr int kAsyncTryAgain = -11;

struct AsyncWorker;
using AsyncTaskFunc = void (*)(void* arg);

AsyncWorker* async_worker_new();
// Appends a task to the worker's queue and wakes its thread.
void async_worker_post(AsyncWorker* worker, AsyncTaskFunc fn, void* arg);
// Stops and joins the thread and frees the worker. With run_left every task already posted runs
// first; without it the tasks still queued are dropped.
void async_worker_stop(AsyncWorker* worker, bool run_left);

struct AsyncReader;

// Reads ahead from `fd` (not owned) in page-sized units; fd -1 takes the data pushed with
// async_reader_push instead. The first read is scheduled at once.
AsyncReader* async_reader_new(int fd);
// Copies up to n bytes: n, fewer at the end of the data (0 when nothing is left), or
// kAsyncTryAgain while a seek or the read of the missing bytes is pending.
int async_reader_read(AsyncReader* reader, uint8_t* buffer, size_t n);
// Bytes held in memory; schedules more reading when the reader holds less than its read-ahead.
size_t async_reader_available(AsyncReader* reader);
// True when a file reader has read the whole file and nothing is pending.
bool async_reader_at_end(AsyncReader* reader);
// How much the reader keeps in memory at least (one page when never set).
void async_reader_set_read_ahead(AsyncReader* reader, size_t bytes);
// Repositions the file (or skips pushed bytes) and drops what was read ahead.
void async_reader_seek(AsyncReader* reader, int64_t offset);
// Takes the block (application feed).
void async_reader_push(AsyncReader* reader, MessageBlock* block);
// Stops the worker without running what is left.
void async_reader_destroy(AsyncReader* reader);

struct AsyncWriter;

// Writes behind to `fd` (not owned) in page-sized units.
AsyncWriter* async_writer_new(int fd);
// Takes the block. False when it was dropped: more than 8 MB already wait for the storage.
bool async_writer_write(AsyncWriter* writer, MessageBlock* block);
// Writes everything still held, then stops the worker.
void async_writer_destroy(AsyncWriter* writer);

#endif  // KIV_AUDIO_ASYNC_FILE_IO_H_
