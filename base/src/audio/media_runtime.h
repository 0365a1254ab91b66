// Runtime utilities of the media-graph framework: the allocator tables, the monotonic clock,
// sleeping, thin thread wrappers and the generic doubly linked list.
#ifndef KIV_AUDIO_MEDIA_RUNTIME_H_
#define KIV_AUDIO_MEDIA_RUNTIME_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// An allocator table. Every allocation of the media framework goes through the media table, so a
// test or benchmark can count or fail them by installing its own.
struct MediaAllocator {
  void* (*allocate)(size_t size);
  void* (*reallocate)(void* ptr, size_t size);
  void (*free)(void* ptr);
};

// The table used by lists and logging, and the one used by the media framework. Both default to the
// platform allocator. Installing a table is only safe while no graph runs.
void media_set_list_allocator(const MediaAllocator* table);
void media_set_allocator(const MediaAllocator* table);
const MediaAllocator& media_allocator();

void* media_malloc(size_t size);
void* media_malloc0(size_t size);
void* media_realloc(void* ptr, size_t size);
void media_free(void* ptr);
char* media_strdup(const char* text);  // null stays null

void* list_malloc(size_t size);
void list_free_mem(void* ptr);

// Monotonic clock.
struct MediaTimespec {
  int64_t sec;
  int64_t nsec;
};
MediaTimespec media_get_cur_time();
// Milliseconds, rounded to the nearest millisecond.
uint64_t media_get_cur_time_ms();

// Sleeps, resumed with the remaining time when a signal interrupts them.
void media_sleep_ms(int ms);
void media_usleep(int64_t us);

// Threads. The JNI environment of a thread that called into Java is released by the destructor of
// its per-thread key, so media_thread_exit needs nothing else.
using MediaThread = pthread_t;
int media_thread_create(MediaThread* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                        void* arg);
int media_thread_join(MediaThread thread, void** result);
MediaThread media_thread_self();
[[noreturn]] void media_thread_exit(void* result);

// The generic list: doubly linked nodes, referred to by the first node (null is the empty list).
struct MList {
  MList* next;
  MList* prev;
  void* data;
};

MList* mlist_append(MList* list, void* data);
MList* mlist_prepend(MList* list, void* data);
MList* mlist_first(MList* list);
MList* mlist_last(MList* list);
inline MList* mlist_next(MList* node) { return node ? node->next : nullptr; }
inline void* mlist_data(MList* node) { return node ? node->data : nullptr; }
MList* mlist_concat(MList* first, MList* second);
MList* mlist_find(MList* list, const void* data);
// First node whose data the predicate matches with `key` (predicate returns 0 on a match).
MList* mlist_find_custom(MList* list, int (*compare)(const void* data, const void* key),
                         const void* key);
MList* mlist_remove(MList* list, const void* data);  // frees the node
MList* mlist_remove_link(MList* list, MList* node);  // frees the node
void mlist_free(MList* list);                        // nodes only
void mlist_free_with_data(MList* list, void (*free_item)(void* data));
void mlist_for_each(MList* list, void (*fn)(void* data));
void mlist_for_each2(MList* list, void (*fn)(void* data, void* user), void* user);
// Inserts before the first element the comparison does not rank after the new one.
MList* mlist_insert_sorted(MList* list, void* data, int (*compare)(const void* a, const void* b));
size_t mlist_size(const MList* list);

#endif  // KIV_AUDIO_MEDIA_RUNTIME_H_
