// The framework's records and rules: links, method dispatch, blocks and bufferizers, fmtp texts,
// profiles, the factory's registry and formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "graph_test_support.h"

namespace {

using namespace kiv_test;

// ---- links ----

struct LinkCase {
  const char* what;
  // Pins are passed on as they stand, so a row can hold an index the filter does not have.
  int out_pin;
  int in_pin;
  bool prelink_out;  // the output slot is taken before the attempt
  bool prelink_in;   // the input slot is taken before the attempt
  int expected;
};

class LinkRules : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRules, LinkChecksPinsAndSlots) {
  const LinkCase& c = GetParam();
  Filter* src = make_script_filter(&kScriptPass);
  Filter* dst = make_script_filter(&kScriptJoin);
  Filter* other_src = make_script_filter(&kScriptPass);
  Filter* other_dst = make_script_filter(&kScriptJoin);
  // Each prelink takes a spare filter for its far end, so just one end of the attempted link is
  // occupied and a refusal can be blamed on that slot alone.
  if (c.prelink_out) {
    ASSERT_EQ(filter_link(src, 0, other_dst, 0), 0);
  }
  if (c.prelink_in) {
    ASSERT_EQ(filter_link(other_src, 0, dst, c.in_pin), 0);
  }
  // Both slots are read after the prelinks, so a refused attempt is compared with the link already
  // there and not merely with null. The input pin is range-checked first because two rows use 2
  // and -1, which cannot index the inputs.
  Link* out_before = src->outputs[0];
  Link* in_before = c.in_pin >= 0 && c.in_pin < 2 ? dst->inputs[static_cast<size_t>(c.in_pin)] : nullptr;

  EXPECT_EQ(filter_link(src, c.out_pin, dst, c.in_pin), c.expected) << c.what;
  if (c.expected == 0) {
    // One Link object sits in both slots and names both filters. Output 0 can be written out here
    // because the row that succeeds uses output pin 0.
    EXPECT_EQ(src->outputs[0], dst->inputs[static_cast<size_t>(c.in_pin)]);
    EXPECT_EQ(src->outputs[0]->src.filter, src);
    EXPECT_EQ(src->outputs[0]->dst.filter, dst);
    EXPECT_EQ(filter_unlink(src, c.out_pin, dst, c.in_pin), 0);
  } else {
    EXPECT_EQ(src->outputs[0], out_before) << "a refused link changes nothing";
    if (c.in_pin >= 0 && c.in_pin < 2) {
      EXPECT_EQ(dst->inputs[static_cast<size_t>(c.in_pin)], in_before);
    }
  }
  // The prelinks are undone with the same pins they were made with, so the filters are no longer
  // joined when they are destroyed.
  if (c.prelink_out) filter_unlink(src, 0, other_dst, 0);
  if (c.prelink_in) filter_unlink(other_src, 0, dst, c.in_pin);
  for (Filter* f : {src, dst, other_src, other_dst}) filter_destroy(f);
}

// The source has one output and the destination two inputs, so output 1 and input 2 are the first
// pins past the end. The last two rows use valid pins and are refused only because a slot is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkRules,
    ::testing::Values(LinkCase{"free pins", 0, 1, false, false, 0},
                      LinkCase{"output index equal to the count", 1, 0, false, false, -1},
                      LinkCase{"input index equal to the count", 0, 2, false, false, -1},
                      LinkCase{"negative input", 0, -1, false, false, -1},
                      LinkCase{"output already linked", 0, 0, true, false, -1},
                      LinkCase{"input already linked", 0, 1, false, true, -1}));

struct UnlinkCase {
  const char* what;
  int out_pin;
  int in_pin;  // the link is made on pins (0, 0)
  // When true, the call names a third filter that was never linked, with pins that would otherwise
  // be right.
  bool other_dst;
  int expected;
};

class UnlinkRules : public ::testing::TestWithParam<UnlinkCase> {};

TEST_P(UnlinkRules, UnlinkNeedsTheSameLink) {
  const UnlinkCase& c = GetParam();
  Filter* src = make_script_filter(&kScriptPass);
  Filter* dst = make_script_filter(&kScriptJoin);
  Filter* stranger = make_script_filter(&kScriptJoin);
  ASSERT_EQ(filter_link(src, 0, dst, 0), 0);
  // The queued block shows whether a refused unlink leaves the link's queue alone: its count must
  // still be 1 afterwards. The test keeps no pointer to the block and so relies on the unlink to
  // dispose of it.
  queue_put(&src->outputs[0]->q, block_alloc(4));
  EXPECT_EQ(filter_unlink(src, c.out_pin, c.other_dst ? stranger : dst, c.in_pin), c.expected)
      << c.what;
  if (c.expected == 0) {
    EXPECT_EQ(src->outputs[0], nullptr);
    EXPECT_EQ(dst->inputs[0], nullptr);
  } else {
    ASSERT_NE(src->outputs[0], nullptr) << "the link is kept";
    EXPECT_EQ(src->outputs[0], dst->inputs[0]);
    EXPECT_EQ(src->outputs[0]->q.count, 1);
    // The refused rows still hold the link, so it is taken down here with the right pins before
    // the filters go.
    EXPECT_EQ(filter_unlink(src, 0, dst, 0), 0);
  }
  for (Filter* f : {src, dst, stranger}) filter_destroy(f);
}

// Only the exact pair (0, 0) with the linked filter succeeds. Input pin 1 exists but holds no
// link, while input 2 and output 1 do not exist at all; each of these is refused in the same way.
INSTANTIATE_TEST_SUITE_P(Table, UnlinkRules,
                         ::testing::Values(UnlinkCase{"matching pins", 0, 0, false, 0},
                                           UnlinkCase{"wrong destination pin", 0, 1, false, -1},
                                           UnlinkCase{"destination pin out of range", 0, 2, false, -1},
                                           UnlinkCase{"output out of range", 1, 0, false, -1},
                                           UnlinkCase{"another filter", 0, 0, true, -1}));

TEST(ChainBuilder, LinksEachFilterToThePreviousOneAndUnlinksTheSameWay) {
  Filter* a = make_script_filter(&kScriptSource);
  Filter* b = make_script_filter(&kScriptPass);
  Filter* c = make_script_filter(&kScriptJoin);
  GraphConnectHelper h;
  graph_connect_begin(&h);
  // The numbers after the filter are its input pin and its output pin. The first filter has
  // nothing before it and passes -1. The output pin is kept for the next step: b's call joins a's
  // output 0 to b's input 0, and c's call joins b's output 0 to c's input 1.
  EXPECT_EQ(graph_connect_next(&h, a, -1, 0), 0);
  EXPECT_EQ(graph_connect_next(&h, b, 0, 0), 0);
  EXPECT_EQ(graph_connect_next(&h, c, 1, 0), 0);
  EXPECT_EQ(b->inputs[0], a->outputs[0]);
  EXPECT_EQ(c->inputs[1], b->outputs[0]);
  EXPECT_EQ(h.last, c);

  // A failing step leaves the builder where it was.
  Filter* d = make_script_filter(&kScriptPass);
  GraphConnectHelper again;
  graph_connect_begin(&again);
  // This step only records a as the starting point, so it makes no link although a's output 0
  // already feeds b.
  graph_connect_next(&again, a, -1, 0);
  EXPECT_EQ(graph_connect_next(&again, d, 0, 0), -1);  // a's output is taken
  EXPECT_EQ(again.last, a);

  // The search starts in the middle and must reach both ways: b itself comes first, then a on its
  // input side, then c on its output side. d was never linked and is absent.
  std::vector<Filter*> graph = filter_find_neighbours(b);
  EXPECT_EQ(graph, (std::vector<Filter*>{b, a, c}));
  // The search has to put its visited marks back to 0 on the filters it returned.
  for (Filter* f : graph) EXPECT_EQ(f->visited, 0);

  // Undoing repeats the connecting calls in the same order with the same pins, after begin has
  // reset the helper; otherwise it would still start from c.
  graph_connect_begin(&h);
  EXPECT_EQ(graph_disconnect_next(&h, a, -1, 0), 0);
  EXPECT_EQ(graph_disconnect_next(&h, b, 0, 0), 0);
  EXPECT_EQ(graph_disconnect_next(&h, c, 1, 0), 0);
  EXPECT_EQ(a->outputs[0], nullptr);
  EXPECT_EQ(c->inputs[1], nullptr);
  for (Filter* f : {a, b, c, d}) filter_destroy(f);
}

// ---- methods ----

int g_last_handler = 0;
// Each handler stores its own number and returns it, so a test can check both which handler ran
// and that its result reached the caller.
int handler_a(Filter*, void*) { return g_last_handler = 1; }
int handler_b(Filter*, void*) { return g_last_handler = 2; }
int handler_c(Filter*, void*) { return g_last_handler = 3; }
int handler_picker(Filter*, void*) { return g_last_handler = 4; }

// 77 is 0x4d, which is why this filter's own method below has the id 0x4d0104.
constexpr uint32_t kOwnId = 77;

// The upper 16 bits of an id name its owner, and the order of entries matters. Owner 0x1e is
// neither common, nor 77, nor an interface, so the walk ends there and 0x20504 behind it cannot be
// found, although its owner 2 is the same as that of the first entry. The zero entry ends the
// table.
const FilterMethod kDecoderLikeMethods[] = {
    {0x20004, handler_a},            // common
    {0x4d0104, handler_b},           // own (77 << 16)
    {0x400d0001, handler_c},         // interface
    {0x21b08, handler_picker},       // common payload picker only
    {0x1e0104, handler_a},           // another filter's method: stops the walk
    {0x20504, handler_b},            // never reached
    {0, nullptr},
};

FilterDesc kDecoderLike = {.id = kOwnId, .name = "DecoderLike", .text = "", .category = 2,
                           .encoding = "x", .input_count = 1, .output_count = 1,
                           .init = nullptr, .preprocess = nullptr, .process = nullptr,
                           .postprocess = nullptr, .uninit = nullptr,
                           .methods = kDecoderLikeMethods, .flags = 0};

// Both the interface id and the common picker id are present here with different handlers, so a
// direct hit (3) can be told from the fallback (4).
const FilterMethod kPickerMethods[] = {
    {0x40070110, handler_c},
    {0x21b08, handler_picker},
    {0, nullptr},
};
FilterDesc kPickerOwner = {.id = kOwnId, .name = "PickerOwner", .text = "", .category = 2,
                           .encoding = nullptr, .input_count = 1, .output_count = 1,
                           .init = nullptr, .preprocess = nullptr, .process = nullptr,
                           .postprocess = nullptr, .uninit = nullptr, .methods = kPickerMethods,
                           .flags = 0};

// The method table pointer itself is null, which is a different case from a table holding just the
// zero entry.
FilterDesc kNoMethods = {.id = kOwnId, .name = "NoMethods", .text = "", .category = 0,
                         .encoding = nullptr, .input_count = 0, .output_count = 0,
                         .init = nullptr, .preprocess = nullptr, .process = nullptr,
                         .postprocess = nullptr, .uninit = nullptr, .methods = nullptr, .flags = 0};

// The expected result and handler number agree on a successful call; a refusal is -1 with no
// handler run.
struct DispatchCase {
  const char* what;
  FilterDesc* desc;
  uint32_t id;
  int expected_result;
  int expected_handler;  // 0: nothing called
};

class MethodDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(MethodDispatch, FindsTheHandlerOrRefusesSilently) {
  const DispatchCase& c = GetParam();
  Filter* f = filter_new(c.desc, nullptr);
  // The global keeps its number from one case to the next, so without this reset a refused call
  // could appear to have run the previous case's handler.
  g_last_handler = 0;
  EXPECT_EQ(filter_call_method(f, c.id, nullptr), c.expected_result) << c.what;
  EXPECT_EQ(g_last_handler, c.expected_handler) << c.what;
  filter_destroy(f);
}

// The refused rows for kDecoderLike differ in cause: 0x1e0104 is listed but has a foreign owner,
// 0x20504 lies behind that entry, and 0x20604 is not listed. In the fallback row 0x40070110 is not
// listed either, but 0x21b08 is tried in its place and gives 4.
INSTANTIATE_TEST_SUITE_P(
    Table, MethodDispatch,
    ::testing::Values(
        DispatchCase{"common id", &kDecoderLike, 0x20004, 1, 1},
        DispatchCase{"own id", &kDecoderLike, 0x4d0104, 2, 2},
        DispatchCase{"interface id", &kDecoderLike, 0x400d0001, 3, 3},
        DispatchCase{"another filter's owner is refused", &kDecoderLike, 0x1e0104, -1, 0},
        DispatchCase{"the walk stops at a foreign entry", &kDecoderLike, 0x20504, -1, 0},
        DispatchCase{"unknown common id", &kDecoderLike, 0x20604, -1, 0},
        DispatchCase{"decoder picker falls back to the common id", &kDecoderLike, 0x40070110, 4, 4},
        DispatchCase{"decoder picker found as is", &kPickerOwner, 0x40070110, 3, 3},
        DispatchCase{"no table refuses everything", &kNoMethods, 0x20004, -1, 0}));

TEST(MethodQueries, HasMethodAndInterface) {
  Filter* f = filter_new(&kDecoderLike, nullptr);
  EXPECT_TRUE(filter_has_method(f, 0x400d0001));
  // This id shares the interface number 0x400d with a listed method but has no entry of its own,
  // so implementing an interface does not mean having each of its methods.
  EXPECT_FALSE(filter_has_method(f, 0x400d0101));
  EXPECT_TRUE(filter_implements_interface(f, 0x400d));
  // The table holds only the common picker 0x21b08, and the dispatch fallback for 0x40070110 does
  // not count as implementing 0x4007.
  EXPECT_FALSE(filter_implements_interface(f, 0x4007));
  // The three parts are packed as 0x47 << 16, 4 << 8 and 8, which together give 0x470408.
  EXPECT_EQ(media_method_id(0x47, 4, 8), 0x470408u);
  filter_destroy(f);
}

TEST(Notifications, CallbacksRunInRegistrationOrder) {
  Filter* f = make_script_filter(&kScriptPass);
  std::vector<std::pair<int, uint32_t>> calls;
  // The lambda captures nothing and reaches the vector through the user pointer, so it can be used
  // as a plain function pointer.
  auto cb = [](void* user, Filter*, uint32_t id, void* arg) {
    auto* v = static_cast<std::vector<std::pair<int, uint32_t>>*>(user);
    v->push_back({*static_cast<int*>(arg), id});
  };
  filter_add_notify_callback(f, cb, &calls, false);
  // The same function and user pointer are registered a second time with the other flag value.
  // Both registrations count, so one notification adds two entries.
  filter_add_notify_callback(f, cb, &calls, true);
  int arg = 5;
  filter_notify(f, 0xf0010, &arg);
  ASSERT_EQ(calls.size(), 2u);
  filter_clear_notify_callbacks(f);
  // With the callbacks cleared this call reaches nobody, and the vector stays at the two entries
  // from before.
  filter_notify(f, 0xf0010, &arg);
  EXPECT_EQ(calls.size(), 2u);
  filter_destroy(f);
}

// ---- blocks and bufferizers ----

TEST(MessageBlocks, DuplicatesShareThePayloadUntilMadeWritable) {
  MessageBlock* a = make_pcm_block({1, 2, 3});
  a->timestamp = 99;
  a->flags = kBlockFlagConcealed;
  a->mark = 7;
  // The duplicate is a second block over the same payload, hence the reference count of 2.
  // Timestamp, flags and mark belong to the block and are copied.
  MessageBlock* b = block_dup(a);
  EXPECT_EQ(a->data, b->data);
  EXPECT_EQ(a->data->refcount.load(), 2);
  EXPECT_EQ(b->timestamp, 99u);
  EXPECT_EQ(b->flags, kBlockFlagConcealed);
  EXPECT_EQ(b->mark, 7);

  // The payload has two holders, so b is moved to a private copy before it is written to. Writing
  // without this step would change a's samples as well.
  block_make_writable(b);
  EXPECT_NE(a->data, b->data);
  reinterpret_cast<int16_t*>(b->rptr)[0] = 100;
  EXPECT_EQ(block_samples(a), (std::vector<int16_t>{1, 2, 3})) << "the other holder is untouched";
  EXPECT_EQ(block_samples(b), (std::vector<int16_t>{100, 2, 3}));
  EXPECT_EQ(a->data->refcount.load(), 1);
  // a is now the only holder, so no copy is needed and the very same block comes back.
  MessageBlock* same = a->data ? block_make_writable(a) : nullptr;
  EXPECT_EQ(same, a);
  block_free_chain(a);
  block_free_chain(b);
}

TEST(MessageBlocks, ChainsDuplicateAndMeasureAsAWhole) {
  MessageBlock* head = make_pcm_block({1, 2});
  // cont hangs the second block behind the first, making one message of 4 + 2 = 6 bytes.
  head->cont = make_pcm_block({3});
  EXPECT_EQ(block_size(head), 6u);
  MessageBlock* dup = block_dup_chain(head);
  ASSERT_NE(dup->cont, nullptr);
  EXPECT_EQ(block_samples(dup), (std::vector<int16_t>{1, 2, 3}));
  // The original goes first to prove that the duplicate keeps both parts of the payload alive by
  // itself.
  block_free_chain(head);
  EXPECT_EQ(block_samples(dup), (std::vector<int16_t>{1, 2, 3}));
  block_free_chain(dup);
}

TEST(MessageBlocks, WrappedBytesAreReleasedWithTheLastReference) {
  // Static storage lets the release lambda use these names without capturing them.
  static int released = 0;
  static uint8_t bytes[8];
  // A static keeps its value if the test is run again in the same process, so it is cleared by
  // hand.
  released = 0;
  // The counter rises only if the release function receives exactly the address that was wrapped.
  MessageBlock* m = block_wrap(bytes, sizeof(bytes), [](uint8_t* p) { released += (p == bytes); });
  MessageBlock* d = block_dup(m);
  block_free_chain(m);
  EXPECT_EQ(released, 0);
  block_free_chain(d);
  EXPECT_EQ(released, 1);
}

TEST(MessageQueues, CountFollowsEveryOperation) {
  MessageQueue q;
  queue_init(&q);
  EXPECT_EQ(queue_get(&q), nullptr);
  queue_put(&q, make_pcm_block({1}));
  queue_put(&q, make_pcm_block({2}));
  EXPECT_EQ(q.count, 2);
  EXPECT_EQ(block_samples(queue_peek(&q)), std::vector<int16_t>{1});
  // Peeking left the first block in the queue, so this takes that same block. It then belongs to
  // the caller, who has to free it.
  block_free_chain(queue_get(&q));
  EXPECT_EQ(q.count, 1);
  // One block is still queued here; flushing has to bring the count to 0 as well as empty the
  // list.
  queue_flush(&q);
  EXPECT_EQ(q.count, 0);
  EXPECT_TRUE(queue_empty(&q));
}

struct BufferizerCase {
  const char* what;
  std::vector<std::vector<int16_t>> blocks;  // the last block may be a continuation of the first
  // When true, the second block becomes the continuation of the first and both go in as one
  // message, so three listed blocks make two queue entries.
  bool chain_first_two;
  size_t read_bytes;
  size_t expected;
  std::vector<int16_t> expected_samples;
  // Counts queue entries, so a chained pair is one for as long as any of it is left.
  int expected_blocks_left;
  // In bytes, at two per sample.
  uint64_t expected_size_left;
};

class BufferizerReads : public ::testing::TestWithParam<BufferizerCase> {};

TEST_P(BufferizerReads, ReadsExactSizesAcrossBlocks) {
  const BufferizerCase& c = GetParam();
  Bufferizer* b = bufferizer_new();
  MessageBlock* pending_head = nullptr;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    MessageBlock* m = make_pcm_block(c.blocks[i]);
    // Marks run 10, 11, 12 by position, so the metadata check can tell which block it was taken
    // from.
    m->mark = static_cast<uint8_t>(10 + i);
    // The first block is held back until its continuation is attached, so the pair is put once. A
    // row that sets the flag therefore needs at least two blocks.
    if (c.chain_first_two && i == 0) {
      pending_head = m;
      continue;
    }
    if (c.chain_first_two && i == 1) {
      pending_head->cont = m;
      m = pending_head;
    }
    bufferizer_put(b, m);
  }
  uint64_t before = bufferizer_size(b);
  // The extra sample keeps the buffer non-empty for a zero-byte read and covers odd sizes: 7 bytes
  // give 7 / 2 + 1 = 4 samples, or 8 bytes.
  std::vector<int16_t> dest(c.read_bytes / 2 + 1, -1);
  EXPECT_EQ(bufferizer_read(b, reinterpret_cast<uint8_t*>(dest.data()), c.read_bytes), c.expected)
      << c.what;
  // A zero-byte read and a refused one both return 0 and take the other branch, where the held
  // size must not have moved.
  if (c.expected) {
    dest.resize(c.read_bytes / 2);
    EXPECT_EQ(dest, c.expected_samples) << c.what;
    MessageBlock meta{};
    // The mark stays 10 even if the read ran on into later blocks, since the metadata comes from
    // the block at the head when the read began.
    bufferizer_fill_meta(b, &meta);
    EXPECT_EQ(meta.mark, 10) << "the mark of the head block at the read";
  } else {
    EXPECT_EQ(bufferizer_size(b), before) << "a refused read consumes nothing";
  }
  EXPECT_EQ(b->q.count, c.expected_blocks_left) << c.what;
  EXPECT_EQ(bufferizer_size(b), c.expected_size_left) << c.what;
  bufferizer_destroy(b);
}

// For "across three blocks", 8 bytes take 1, then 2 and 3, then 4, leaving sample 5: one block of
// 2 bytes. For "across a continuation", 6 bytes take 1, 2 and 3, leaving sample 4 in the chained
// message and 5 behind it: two entries and 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferizerReads,
    ::testing::Values(
        BufferizerCase{"zero bytes", {{1, 2}}, false, 0, 0, {}, 1, 4},
        BufferizerCase{"one byte more than held", {{1, 2}, {3}}, false, 7, 0, {}, 2, 6},
        BufferizerCase{"inside the first block", {{1, 2, 3}}, false, 4, 4, {1, 2}, 1, 2},
        BufferizerCase{"ends on a block boundary frees it", {{1, 2}, {3, 4}}, false, 4, 4, {1, 2}, 1, 4},
        BufferizerCase{"across three blocks", {{1}, {2, 3}, {4, 5}}, false, 8, 8, {1, 2, 3, 4}, 1, 2},
        BufferizerCase{"everything", {{1}, {2}}, false, 4, 4, {1, 2}, 0, 0},
        BufferizerCase{"across a continuation", {{1, 2}, {3, 4}, {5}}, true, 6, 6, {1, 2, 3}, 2, 4},
        BufferizerCase{"whole chained message", {{1}, {2}, {3}}, true, 4, 4, {1, 2}, 1, 2}));

TEST(Bufferizers, SkipAndFlush) {
  Bufferizer b;
  bufferizer_init(&b);
  MessageQueue q;
  queue_init(&q);
  queue_put(&q, make_pcm_block({1, 2, 3}));
  queue_put(&q, make_pcm_block({4}));
  // All blocks change owner at once: q ends empty and the bufferizer holds 6 + 2 = 8 bytes.
  bufferizer_put_from_queue(&b, &q);
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(bufferizer_size(&b), 8u);
  bufferizer_skip(&b, 10);  // more than held: nothing
  EXPECT_EQ(bufferizer_size(&b), 8u);
  // Six bytes are exactly the first block, so the next read must begin with the sample 4.
  bufferizer_skip(&b, 6);
  int16_t v = 0;
  EXPECT_EQ(bufferizer_read(&b, reinterpret_cast<uint8_t*>(&v), 2), 2u);
  EXPECT_EQ(v, 4);
  // This bypasses bufferizer_put, so the size has to be set by hand to match the one 2-byte
  // sample. The flush must then clear both the queue and the size.
  queue_put(&b.q, make_pcm_block({9}));
  b.size = 2;
  bufferizer_flush(&b);
  EXPECT_EQ(bufferizer_size(&b), 0u);
  EXPECT_EQ(b.q.count, 0);
}

// ---- fmtp, payload types and profiles ----

struct FmtpCase {
  const char* fmtp;
  const char* name;
  // The size given to the parser counts the terminator: with 5, "long-value" is cut to "long" and
  // the closing zero.
  size_t output_size;
  int expected;
  const char* expected_value;
};

class FmtpParsing : public ::testing::TestWithParam<FmtpCase> {};

TEST_P(FmtpParsing, FindsTheLastStandaloneName) {
  const FmtpCase& c = GetParam();
  char out[64];
  // The buffer starts full of 'x', so the string comparison passes only if the parser wrote a
  // terminator itself, even when it returns 0.
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(fmtp_get_value(c.fmtp, c.name, out, c.output_size), c.expected) << c.fmtp;
  EXPECT_STREQ(out, c.expected_value) << c.fmtp;
}

// A name counts only as a whole word, so "maxptime=60" has no ptime, and of two equal names the
// later value wins. A name without '=' is not found, while "ptime=" is.
INSTANTIATE_TEST_SUITE_P(
    Table, FmtpParsing,
    ::testing::Values(FmtpCase{"maxptime=60;ptime=20", "ptime", 64, 1, "20"},
                      FmtpCase{"ptime=20;ptime=40", "ptime", 64, 1, "40"},
                      FmtpCase{"maxptime=60", "ptime", 64, 0, ""},
                      FmtpCase{"stereo=1; useinbandfec=0", "useinbandfec", 64, 1, "0"},
                      FmtpCase{"ptime", "ptime", 64, 0, ""},
                      FmtpCase{"ptime;stereo", "ptime", 64, 0, ""},
                      FmtpCase{"mode=long-value", "mode", 5, 1, "long"},
                      FmtpCase{"ptime=", "ptime", 64, 1, ""},
                      FmtpCase{"", "ptime", 64, 0, ""}));

TEST(PayloadTypes, ProfilesOwnOnlyTheirCopies) {
  static PayloadType kStatic = {kPayloadAudio, 16000, 16, 256000, "L16", 1, nullptr, nullptr, 0, nullptr};
  RtpProfile* profile = rtp_profile_new("dummy");
  EXPECT_STREQ(profile->name, "dummy");
  PayloadType* copy = payload_type_clone(&kStatic);
  // The clone has its own copy of the string, not the pointer from the static record.
  EXPECT_NE(copy->mime_type, kStatic.mime_type);
  EXPECT_STREQ(copy->mime_type, "L16");
  EXPECT_TRUE(copy->flags & kPayloadTypeOwnedCopy);
  payload_type_set_send_fmtp(copy, "ptime=20");
  EXPECT_STREQ(copy->send_fmtp, "ptime=20");
  // Passing null removes the stored text instead of being ignored.
  payload_type_set_send_fmtp(copy, nullptr);
  EXPECT_EQ(copy->send_fmtp, nullptr);
  payload_type_set_send_fmtp(&kStatic, "ptime=20");  // not an owned copy: ignored
  EXPECT_EQ(kStatic.send_fmtp, nullptr);

  rtp_profile_set_payload(profile, 97, copy);
  rtp_profile_set_payload(profile, 0, &kStatic);
  // Valid payload numbers are 0 to 127, so 128 and -1 are dropped. The copy therefore sits in slot
  // 97 alone and the profile has one place to free it from.
  rtp_profile_set_payload(profile, 128, copy);
  rtp_profile_set_payload(profile, -1, copy);
  EXPECT_EQ(rtp_profile_get_payload(profile, 97), copy);
  EXPECT_EQ(rtp_profile_get_payload(profile, 127), nullptr);
  rtp_profile_destroy(profile);  // frees the copy, leaves the static record (ASan checks both)
}

// ---- factory ----

FilterDesc kFirstOfId = {.id = 500, .name = "FirstOfId", .text = "", .category = 1,
                         .encoding = "Opus", .input_count = 1, .output_count = 1, .init = nullptr,
                         .preprocess = nullptr, .process = nullptr, .postprocess = nullptr,
                         .uninit = nullptr, .methods = nullptr, .flags = 0};
// Has the same id as kFirstOfId and, apart from case, the same encoding, but category 4 instead of
// 1. Lookup by id must therefore choose by registration order, and codec lookup by category.
FilterDesc kSecondOfId = {.id = 500, .name = "SecondOfId", .text = "", .category = 4,
                          .encoding = "opus", .input_count = 1, .output_count = 1, .init = nullptr,
                          .preprocess = nullptr, .process = nullptr, .postprocess = nullptr,
                          .uninit = nullptr, .methods = nullptr, .flags = 0};
FilterDesc kGeneric = {.id = kFilterGenericId, .name = "Generic", .text = "", .category = 0,
                       .encoding = nullptr, .input_count = 1, .output_count = 1, .init = nullptr,
                       .preprocess = nullptr, .process = nullptr, .postprocess = nullptr,
                       .uninit = nullptr, .methods = nullptr, .flags = 0};

TEST(FilterFactoryRegistry, VoiceInitialisationRegistersInOrderNewestFirst) {
  FactoryHolder factory;
  std::vector<std::string> names;
  for (FilterDesc* d : factory.get()->registry) names.emplace_back(d->name);
  // Newest first: the voice filters in reverse registration order, then the base filters.
  const FilterCatalogue& catalogue = filter_catalogue();
  std::vector<std::string> expected;
  // The test comes before the decrement, so the unsigned index runs from count - 1 down to 0 and
  // an empty list is skipped without wrapping.
  for (size_t i = catalogue.voice_filter_count; i-- > 0;) expected.emplace_back(catalogue.voice_filters[i]->name);
  for (size_t i = catalogue.base_filter_count; i-- > 0;) expected.emplace_back(catalogue.base_filters[i]->name);
  EXPECT_EQ(names, expected);
  // The queue control is registered last of the voice filters, the copy filter first of all.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("KivAudioQueueControl", names.front());
  EXPECT_EQ("KivCopy", names.back());
  for (FilterDesc* d : factory.get()->registry) EXPECT_TRUE(d->flags.load() & kFilterFlagRegistered);
  EXPECT_EQ(factory.get()->plugin_dir, "/system/lib");
  EXPECT_NE(factory_get_sound_device_manager(factory.get()), nullptr);

  // Running voice initialisation again changes nothing.
  size_t count = factory.get()->registry.size();
  // The holder's factory already contains the voice filters, so a second run must not register
  // them twice.
  factory_init_voice(factory.get());
  EXPECT_EQ(factory.get()->registry.size(), count);
}

TEST(FilterFactoryRegistry, LookupsByIdNameAndEncoding) {
  // Created directly and not through FactoryHolder, so voice initialisation has not run and the
  // test has to destroy the factory itself.
  FilterFactory* f = factory_create();
  EXPECT_EQ(f->registry.size(), filter_catalogue().base_filter_count)
      << "only the base filters before voice initialisation";
  factory_register_filter(f, &kGeneric);
  factory_register_filter(f, &kFirstOfId);
  factory_register_filter(f, &kSecondOfId);

  // The generic descriptor is registered and can be found by name below, yet no filter can be
  // created from its id.
  EXPECT_EQ(factory_create_filter_by_id(f, kFilterGenericId), nullptr);
  Filter* by_id = factory_create_filter_by_id(f, 500);
  ASSERT_NE(by_id, nullptr);
  EXPECT_EQ(by_id->desc, &kSecondOfId) << "the last registration wins";
  EXPECT_EQ(by_id->factory, f);
  EXPECT_EQ(factory_find_desc_by_name(f, "Generic"), &kGeneric);
  EXPECT_EQ(factory_find_desc_by_name(f, "generic"), nullptr) << "names match exactly";

  // Encodings are compared without regard to case, unlike names. The newer kSecondOfId also
  // matches "OPUS" but is passed over because its category is not an encoder's.
  Filter* enc = factory_create_encoder(f, "OPUS");
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->desc, &kFirstOfId);
  Filter* dec = factory_create_decoder(f, "opus");
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->desc, &kSecondOfId) << "category 4 counts as a decoder";
  EXPECT_EQ(factory_create_decoder(f, "L16"), nullptr);
  // The filters point back to the factory, so they are destroyed before it.
  for (Filter* x : {by_id, enc, dec}) filter_destroy(x);

  EXPECT_EQ(f->max_payload_size, 1440);
  EXPECT_EQ(f->mtu, 1500);
  EXPECT_EQ(f->platform_tags, (std::vector<std::string>{"linux", "android", "arm", "embedded"}));
  EXPECT_EQ(f->call_volume, 100);
  EXPECT_EQ(f->settings.aec_mode, 1);
  EXPECT_FLOAT_EQ(f->settings.wait_delay_factor, 0.7f);
  EXPECT_EQ(f->settings.opus_complexity, 5);
  EXPECT_GE(factory_get_processor_count(f), 1);

  // Made current just before being destroyed, to show that destroying it also clears the current
  // pointer, which would otherwise dangle.
  factory_set_current(f);
  factory_destroy(f);
  EXPECT_EQ(factory_get_current(), nullptr);
}

TEST(FilterFactoryRegistry, FormatsAreSharedPerDistinctCombination) {
  FactoryHolder factory;
  FilterFactory* f = factory.get();
  const FormatDescriptor* a = factory_get_format(f, kFormatAudio, "opus", 48000, 2, nullptr);
  // Equal pointers mean a shared descriptor: the encoding's case does not make a new one, but the
  // channel count and the fmtp text do.
  EXPECT_EQ(factory_get_format(f, kFormatAudio, "OPUS", 48000, 2, nullptr), a);
  EXPECT_NE(factory_get_format(f, kFormatAudio, "opus", 48000, 2, "stereo=1"), a);
  EXPECT_NE(factory_get_format(f, kFormatAudio, "opus", 48000, 1, nullptr), a);
  EXPECT_EQ(factory_get_format(f, kFormatAudio, "opus", 48000, 2, "stereo=1"),
            factory_get_format(f, kFormatAudio, "opus", 48000, 2, "stereo=1"));
  // Six lookups name three distinct combinations: stereo without fmtp, stereo with "stereo=1", and
  // mono.
  EXPECT_EQ(f->formats.size(), 3u);
}

TEST(MediaKindNames, Table) {
  EXPECT_STREQ(media_kind_name(0), "KivAudio");
  EXPECT_STREQ(media_kind_name(1), "KivVideo");
  EXPECT_STREQ(media_kind_name(2), "KivText");
  // 3 is a kind in its own right; only values outside 0 to 3, such as 4 and -1, give the invalid
  // name.
  EXPECT_STREQ(media_kind_name(3), "KivUnknown");
  EXPECT_STREQ(media_kind_name(4), "Kivinvalid");
  EXPECT_STREQ(media_kind_name(-1), "Kivinvalid");
}

// ---- concealment ----

TEST(Concealment, StartsAtTheExpectedTimeAndEndsWithAPacket) {
  // The argument is the longest time in milliseconds that one concealment may last.
  ConcealmentContext* c = concealment_new(100);
  EXPECT_EQ(concealment_required(c, 0), 0) << "nothing expected yet";
  EXPECT_EQ(concealment_advance(c, 1000, 20, true), 0);  // expects 1020
  EXPECT_EQ(concealment_required(c, 1010), 0);
  EXPECT_EQ(concealment_required(c, 1020), 1);
  // Time 1060 is 40 ms past the expected 1020 and within the limit of 100. Each positive answer
  // raises count, so it stands at 2 after this one.
  EXPECT_EQ(concealment_required(c, 1060), 1);
  EXPECT_EQ(c->count, 2u);
  // The concealment began at the expected time 1020, not at the first query after it, so the
  // result is 1070 - 1020 = 50.
  EXPECT_EQ(concealment_advance(c, 1070, 20, true), 50) << "now - start";
  // Expected time is now 1040 (1020 + 20): a new concealment counts from there.
  EXPECT_EQ(concealment_required(c, 1100), 1);
  EXPECT_EQ(c->start_time_ms, 1040);
  // 1150 - 1040 = 110 exceeds 100, so concealment ends without a packet and the expected time goes
  // to -1, meaning nothing is expected.
  EXPECT_EQ(concealment_required(c, 1150), 0) << "past the maximum the expectation is dropped";
  EXPECT_EQ(c->expected_time_ms, -1);
  concealment_destroy(c);
}

// ---- lists ----

TEST(MediaLists, OperationsKeepOrder) {
  int a = 1, b = 2, c = 3, d = 0;
  MList* l = nullptr;
  // Each operation may change the head, so its result is assigned back to l. The list becomes b,
  // then a b, then a b c.
  l = mlist_append(l, &b);
  l = mlist_prepend(l, &a);
  l = mlist_append(l, &c);
  // A negative difference puts x first, so inserting d, which is 0, makes it the new head.
  auto cmp = [](const void* x, const void* y) {
    return *static_cast<const int*>(x) - *static_cast<const int*>(y);
  };
  l = mlist_insert_sorted(l, &d, cmp);
  std::vector<int> seen;
  for (MList* n = l; n; n = mlist_next(n)) seen.push_back(*static_cast<int*>(mlist_data(n)));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(mlist_find(l, &c)->data, &c);
  // Items are matched by address, and this one is the head, so l has to take the new first node.
  l = mlist_remove(l, &d);
  // Going to the last node and back again checks the backward links after the head was removed.
  EXPECT_EQ(mlist_first(mlist_last(l)), l);
  EXPECT_EQ(mlist_size(l), 3u);
  // The data are local variables of the test, so the list may release its nodes only.
  mlist_free(l);
}

}  // namespace
