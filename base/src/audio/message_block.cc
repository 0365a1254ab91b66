/*
 * Reference-counted audio buffers and the containers built on them. A message is a chain of
 * MessageBlock headers linked through cont, each viewing the bytes from rptr to wptr of a
 * DataBlock that several headers may share. Messages wait in a circular list closed by a sentinel,
 * and a Bufferizer keeps a byte total on top of such a queue so that reads need not match block
 * boundaries. Only the reference count is atomic: queues and bufferizers take no lock, so their
 * users must serialize access.
 */
#include "audio/message_block.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/media_runtime.h"

namespace {

DataBlock* data_block_new(size_t size) {
  // Header and payload share one allocation, so a single media_free in data_block_unref releases
  // both and release stays null.
  void* mem = media_malloc(sizeof(DataBlock) + size);
  auto* db = new (mem) DataBlock;
  db->base = reinterpret_cast<uint8_t*>(db + 1);
  db->limit = db->base + size;
  db->release = nullptr;
  db->refcount.store(1, std::memory_order_relaxed);
  return db;
}

void data_block_unref(DataBlock* db) {
  // fetch_sub returns the old count, so 1 means the last reference is gone. Acquire-release
  // ordering makes the other holders' writes visible before the bytes are released.
  if (db->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (db->release) db->release(db->base);
  db->~DataBlock();
  media_free(db);
}

MessageBlock* block_new_over(DataBlock* db) {
  // Takes over the caller's reference to db instead of adding one.
  auto* b = static_cast<MessageBlock*>(media_malloc0(sizeof(MessageBlock)));
  b->data = db;
  b->rptr = b->wptr = db ? db->base : nullptr;
  return b;
}

}  // namespace

MessageBlock* block_alloc(size_t size) { return block_new_over(data_block_new(size)); }

// The bytes are not copied. release runs on them when the last reference goes; with a null release
// they must outlive every duplicate. Unlike block_alloc, the block starts full.
MessageBlock* block_wrap(uint8_t* bytes, size_t size, void (*release)(uint8_t*)) {
  void* mem = media_malloc(sizeof(DataBlock));
  auto* db = new (mem) DataBlock;
  db->base = bytes;
  db->limit = bytes + size;
  db->release = release;
  db->refcount.store(1, std::memory_order_relaxed);
  MessageBlock* b = block_new_over(db);
  b->wptr = bytes + size;
  return b;
}

void block_free(MessageBlock* block) {
  if (!block) return;
  if (block->data) data_block_unref(block->data);
  media_free(block);
}

void block_free_chain(MessageBlock* block) {
  while (block) {
    MessageBlock* cont = block->cont;
    block_free(block);
    block = cont;
  }
}

MessageBlock* block_dup(const MessageBlock* block) {
  if (!block->data) return nullptr;
  // Relaxed order is enough: the caller's block already holds a reference, so the count cannot
  // reach zero here.
  block->data->refcount.fetch_add(1, std::memory_order_relaxed);
  MessageBlock* d = block_new_over(block->data);
  d->rptr = block->rptr;
  d->wptr = block->wptr;
  block_copy_meta(block, d);
  d->arrival_sec = block->arrival_sec;
  d->arrival_usec = block->arrival_usec;
  return d;
}

MessageBlock* block_dup_chain(const MessageBlock* block) {
  MessageBlock* head = block_dup(block);
  MessageBlock* tail = head;
  for (const MessageBlock* c = block->cont; c && tail; c = c->cont) {
    tail->cont = block_dup(c);
    tail = tail->cont;
  }
  return head;
}

uint64_t block_size(const MessageBlock* block) {
  uint64_t n = 0;
  for (; block; block = block->cont) n += static_cast<uint64_t>(block->wptr - block->rptr);
  return n;
}

void block_copy_meta(const MessageBlock* src, MessageBlock* dst) {
  dst->timestamp = src->timestamp;
  dst->flags = src->flags;
  dst->mark = src->mark;
}

MessageBlock* block_make_writable(MessageBlock* block) {
  if (!block_is_shared(block)) return block;
  size_t len = block_len(block);
  DataBlock* copy = data_block_new(len);
  // Copied before the old reference is dropped, because rptr still points into the old data. The
  // copy is exactly len bytes, so no room is left behind wptr.
  if (len) std::memcpy(copy->base, block->rptr, len);
  data_block_unref(block->data);
  block->data = copy;
  block->rptr = copy->base;
  block->wptr = copy->base + len;
  return block;
}

// ---- queues ----

void queue_init(MessageQueue* q) {
  // An empty queue is a sentinel pointing at itself, which spares put and get a special case for
  // the ends. Neighbours store the sentinel's address, so an initialized queue must not be copied
  // or moved.
  q->sentinel.next = q->sentinel.prev = &q->sentinel;
  q->count = 0;
}

void queue_put(MessageQueue* q, MessageBlock* block) {
  MessageBlock* last = q->sentinel.prev;
  block->prev = last;
  block->next = &q->sentinel;
  last->next = block;
  q->sentinel.prev = block;
  ++q->count;
}

MessageBlock* queue_get(MessageQueue* q) {
  MessageBlock* b = q->sentinel.next;
  if (b == &q->sentinel) return nullptr;
  q->sentinel.next = b->next;
  b->next->prev = &q->sentinel;
  b->next = b->prev = nullptr;
  --q->count;
  return b;
}

MessageBlock* queue_peek(MessageQueue* q) {
  MessageBlock* b = q->sentinel.next;
  return b == &q->sentinel ? nullptr : b;
}

void queue_flush(MessageQueue* q) {
  while (MessageBlock* b = queue_get(q)) block_free_chain(b);
}

// ---- bufferizers ----

void bufferizer_init(Bufferizer* b) {
  queue_init(&b->q);
  b->size = 0;
  b->last_mark = 0;
}

Bufferizer* bufferizer_new() {
  auto* b = static_cast<Bufferizer*>(media_malloc0(sizeof(Bufferizer)));
  bufferizer_init(b);
  return b;
}

void bufferizer_put(Bufferizer* b, MessageBlock* block) {
  // size must equal the unread bytes of all queued chains, since the readers trust it.
  b->size += block_size(block);
  queue_put(&b->q, block);
}

void bufferizer_put_from_queue(Bufferizer* b, MessageQueue* q) {
  while (MessageBlock* m = queue_get(q)) bufferizer_put(b, m);
}

namespace {

// Consumes n bytes from the head of the bufferizer, copying them to dest when it is not null.
void bufferizer_consume(Bufferizer* b, uint8_t* dest, size_t n) {
  // Callers must check that n bytes are held, otherwise an empty queue would keep this loop
  // spinning. Reading 10 bytes from messages of 6 and 8 takes 6, frees the first, then takes 4 and
  // leaves 4.
  size_t done = 0;
  while (done < n) {
    MessageBlock* head = queue_peek(&b->q);
    // Walk the chain of the head message; consumed parts are left empty until the whole message
    // is used up.
    MessageBlock* part = head;
    while (part && part->rptr == part->wptr) part = part->cont;
    if (!part) {
      block_free_chain(queue_get(&b->q));
      continue;
    }
    size_t take = std::min(n - done, static_cast<size_t>(part->wptr - part->rptr));
    if (dest) std::memcpy(dest + done, part->rptr, take);
    part->rptr += take;
    done += take;
    // Free the message as soon as it is fully consumed, so a read ending on a block boundary
    // leaves nothing behind.
    MessageBlock* rest = part;
    while (rest && rest->rptr == rest->wptr) rest = rest->cont;
    if (!rest) block_free_chain(queue_get(&b->q));
  }
  b->size -= n;
}

}  // namespace

size_t bufferizer_read(Bufferizer* b, uint8_t* dest, size_t n) {
  // All or nothing: a short bufferizer returns 0 and keeps its bytes.
  if (n == 0 || b->size < n) return 0;
  // The mark belongs to the message holding the first byte read, and must be saved before
  // consuming frees that message.
  if (MessageBlock* head = queue_peek(&b->q)) b->last_mark = head->mark;
  bufferizer_consume(b, dest, n);
  return n;
}

void bufferizer_skip(Bufferizer* b, size_t n) {
  if (n == 0 || b->size < n) return;
  if (MessageBlock* head = queue_peek(&b->q)) b->last_mark = head->mark;
  bufferizer_consume(b, nullptr, n);
}

void bufferizer_fill_meta(const Bufferizer* b, MessageBlock* block) { block->mark = b->last_mark; }

void bufferizer_flush(Bufferizer* b) {
  queue_flush(&b->q);
  b->size = 0;
}

void bufferizer_uninit(Bufferizer* b) { bufferizer_flush(b); }

void bufferizer_destroy(Bufferizer* b) {
  if (!b) return;
  bufferizer_flush(b);
  media_free(b);
}
