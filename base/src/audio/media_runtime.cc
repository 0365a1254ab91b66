/*
 * Routes allocations through two replaceable tables, reads the monotonic clock, sleeps, wraps
 * pthreads and implements a linked list. List nodes come from the list table, while the media_
 * allocation functions use the media table. A list is known by its first node, so callers must
 * keep the pointer returned by functions that insert or remove. Nothing here takes a lock, so a
 * list shared between threads needs one outside.
 */
#include "audio/media_runtime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr MediaAllocator kPlatformAllocator = {std::malloc, std::realloc, std::free};

// Memory must go back to the table it came from, so replacing a table while its blocks are still
// in use would send them to the wrong free.
const MediaAllocator* g_list_allocator = &kPlatformAllocator;
const MediaAllocator* g_media_allocator = &kPlatformAllocator;

// A signal ends nanosleep early with EINTR, and the loop sleeps what remains; other errors end the
// sleep.
void sleep_timespec(timespec request) {
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

}  // namespace

// Keeps the pointer without copying the table, so the table must stay alive while installed. Null
// restores the platform allocator.
void media_set_list_allocator(const MediaAllocator* table) {
  g_list_allocator = table ? table : &kPlatformAllocator;
}

void media_set_allocator(const MediaAllocator* table) {
  g_media_allocator = table ? table : &kPlatformAllocator;
}

const MediaAllocator& media_allocator() { return *g_media_allocator; }

void* media_malloc(size_t size) { return g_media_allocator->allocate(size); }

void* media_malloc0(size_t size) {
  void* p = g_media_allocator->allocate(size);
  if (p) std::memset(p, 0, size);
  return p;
}

// With the platform table a failed call returns null and leaves the old block valid, so keep the
// old pointer until the result is checked.
void* media_realloc(void* ptr, size_t size) { return g_media_allocator->reallocate(ptr, size); }

void media_free(void* ptr) {
  // The null test means an installed table's free function is never given null.
  if (ptr) g_media_allocator->free(ptr);
}

// The copy includes the terminator and is released with media_free; null also means that
// allocation failed.
char* media_strdup(const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(media_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void* list_malloc(size_t size) { return g_list_allocator->allocate(size); }
void list_free_mem(void* ptr) {
  if (ptr) g_list_allocator->free(ptr);
}

MediaTimespec media_get_cur_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

uint64_t media_get_cur_time_ms() {
  MediaTimespec t = media_get_cur_time();
  // Adding half a millisecond before dividing rounds to nearest. 1 s and 999600000 ns gives 1000 +
  // 1000 = 2000, so the carry into the next second works out.
  return static_cast<uint64_t>(t.sec) * 1000 + static_cast<uint64_t>((t.nsec + 500000) / 1000000);
}

void media_sleep_ms(int ms) {
  if (ms <= 0) return;
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms becomes
  // 1 s and 500000000 ns.
  sleep_timespec({ms / 1000, static_cast<long>(ms % 1000) * 1000000L});
}

void media_usleep(int64_t us) {
  if (us <= 0) return;
  sleep_timespec({static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L});
}

// Returns 0 or an error number directly, as pthread_create does; errno is not the place to look.
int media_thread_create(MediaThread* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                        void* arg) {
  return pthread_create(thread, attr, routine, arg);
}

int media_thread_join(MediaThread thread, void** result) { return pthread_join(thread, result); }

MediaThread media_thread_self() { return pthread_self(); }

void media_thread_exit(void* result) { pthread_exit(result); }

// ---- lists ----

namespace {

MList* new_node(void* data) {
  MList* node = static_cast<MList*>(list_malloc(sizeof(MList)));
  node->next = nullptr;
  node->prev = nullptr;
  node->data = data;
  return node;
}

}  // namespace

// Walks to the end on each call, so building a long list this way takes quadratic time.
MList* mlist_append(MList* list, void* data) {
  MList* node = new_node(data);
  if (!list) return node;
  MList* last = mlist_last(list);
  last->next = node;
  node->prev = last;
  return list;
}

// Also works on a node inside a list: the new node is linked between it and its predecessor, and
// the result is then not the list's first node.
MList* mlist_prepend(MList* list, void* data) {
  MList* node = new_node(data);
  if (list) {
    node->prev = list->prev;
    if (list->prev) list->prev->next = node;
    list->prev = node;
    node->next = list;
  }
  return node;
}

MList* mlist_first(MList* list) {
  if (!list) return nullptr;
  while (list->prev) list = list->prev;
  return list;
}

MList* mlist_last(MList* list) {
  if (!list) return nullptr;
  while (list->next) list = list->next;
  return list;
}

// second must be the first node of a separate list: its prev is overwritten, and joining a list to
// itself would make a cycle.
MList* mlist_concat(MList* first, MList* second) {
  if (!first) return second;
  if (!second) return first;
  MList* last = mlist_last(first);
  last->next = second;
  second->prev = last;
  return first;
}

MList* mlist_find(MList* list, const void* data) {
  for (; list; list = list->next)
    if (list->data == data) return list;
  return nullptr;
}

MList* mlist_find_custom(MList* list, int (*compare)(const void* data, const void* key),
                         const void* key) {
  for (; list; list = list->next)
    if (compare(list->data, key) == 0) return list;
  return nullptr;
}

// The neighbours are relinked before the node is freed, and the head moves on if the node was
// first. The node must belong to this list, which is not checked; its data is left to the caller.
MList* mlist_remove_link(MList* list, MList* node) {
  if (!node) return list;
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  if (node == list) list = node->next;
  list_free_mem(node);
  return list;
}

// Removes the first match by pointer equality. Without a match the null node leaves the list
// unchanged.
MList* mlist_remove(MList* list, const void* data) {
  return mlist_remove_link(list, mlist_find(list, data));
}

void mlist_free(MList* list) {
  while (list) {
    // Read before the free, since the node's memory is gone afterwards.
    MList* next = list->next;
    list_free_mem(list);
    list = next;
  }
}

void mlist_free_with_data(MList* list, void (*free_item)(void* data)) {
  // The items are released in a first pass while the nodes are intact, so free_item must not free
  // nodes.
  for (MList* n = list; n; n = n->next) free_item(n->data);
  mlist_free(list);
}

void mlist_for_each(MList* list, void (*fn)(void* data)) {
  // next is read after fn returns, so fn must not remove the current node.
  for (; list; list = list->next) fn(list->data);
}

void mlist_for_each2(MList* list, void (*fn)(void* data, void* user), void* user) {
  for (; list; list = list->next) fn(list->data, user);
}

// Expects a list already in order. An equal element goes in front of existing ones: adding 5 to 3,
// 5, 7 puts it between 3 and the old 5.
MList* mlist_insert_sorted(MList* list, void* data, int (*compare)(const void* a, const void* b)) {
  for (MList* n = list; n; n = n->next) {
    if (compare(data, n->data) <= 0) {
      MList* node = new_node(data);
      node->next = n;
      node->prev = n->prev;
      if (n->prev) n->prev->next = node;
      n->prev = node;
      return n == list ? node : list;
    }
  }
  // Reached when the list is empty or the new element ranks after the last one.
  return mlist_append(list, data);
}

// Counts from the given node onwards, so it needs the first node for the full length.
size_t mlist_size(const MList* list) {
  size_t n = 0;
  for (; list; list = list->next) ++n;
  return n;
}
