// The table of phone models: lookups by manufacturer, model and platform, the effect of a platform
// echo-canceller report, and the equalizer text.
#include "audio/devices/device_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Each test builds its own table and the destructor frees it, even when an ASSERT leaves the test
// early. Marks that a resolve puts on table entries therefore end with the test; the default entry
// lives outside the table and keeps its marks. A copied TablePtr would free the same table twice,
// so it is only ever used as a local.
struct TablePtr {
  TablePtr() : table(device_table_create()) {}
  ~TablePtr() { device_table_free(table); }
  DeviceTable* table;
};

TEST(DeviceTableTest, CopiesEveryRowInOrderWithoutEqualizers) {
  TablePtr t;
  size_t count = 0;
  const DeviceRow* rows = device_rows(&count);
  ASSERT_EQ(146u, count);
  // This has to be an ASSERT: the loop below indexes the entries by the row count, so a shorter
  // table would be read past its end.
  ASSERT_EQ(count, t.table->entries.size());
  EXPECT_EQ("alps", t.table->entries.front().manufacturer);
  EXPECT_EQ("Symphony", t.table->entries.back().manufacturer);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(rows[i].model, t.table->entries[i].model);
    // The copied entries start without an equalizer, even for the one row that has settings of its
    // own, which the second loop finds.
    EXPECT_EQ(nullptr, t.table->entries[i].equalizer);
  }
  int with_equalizer = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!rows[i].equalizer) continue;
    ++with_equalizer;
    EXPECT_STREQ("SGP511", rows[i].model);
    EXPECT_STREQ("50:0.01:100 600:0.2:100 1350:0.2:100 2000:0.2:100", rows[i].equalizer->send_text);
    EXPECT_FLOAT_EQ(-4.0f, rows[i].equalizer->send_values[0]);
    EXPECT_FLOAT_EQ(0.0f, rows[i].equalizer->receive_values[0]);
  }
  EXPECT_EQ(1, with_equalizer);
}

// Rows with found set to false leave out the remaining members, which become null or zero. They
// hold no expectation then, so the test must return before it compares them.
struct LookupCase {
  const char* manufacturer;
  const char* model;
  const char* platform;  // may be null
  bool found;
  const char* found_manufacturer;
  // The platform of the row that was found, which may differ from the one asked for: asking for
  // GT-I9300 on "exynos5" gives the "exynos4" row.
  const char* found_platform;
  uint32_t flags;
  int delay_ms;
  int rate;
};

class DeviceTableLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DeviceTableLookupTest, FindsTheRow) {
  const LookupCase& c = GetParam();
  TablePtr t;
  DeviceTableEntry* e = device_table_find(t.table, c.manufacturer, c.model, c.platform);
  if (!c.found) {
    EXPECT_EQ(nullptr, e);
    return;
  }
  // Stops the test here, since the checks below dereference the entry.
  ASSERT_NE(nullptr, e);
  // The table's own spelling is expected, not the caller's: "SAMSUNG" finds the entry spelled
  // "samsung". The model needs no such second field, because it has to match exactly.
  EXPECT_EQ(c.found_manufacturer, e->manufacturer);
  EXPECT_EQ(c.model, e->model);
  EXPECT_EQ(c.found_platform, e->platform);
  EXPECT_EQ(c.flags, e->flags);
  EXPECT_EQ(c.delay_ms, e->echo_delay_ms);
  EXPECT_EQ(c.rate, e->sample_rate);
}

// Manufacturer and model decide whether a row is found, and a different, empty or null platform
// doesn't prevent it. Asking for "symphony", "HIGHWAY 4G" and "tegra" gives the Symphony row with
// an empty platform, although the WIKO row of that model is the one with "tegra".
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceTableLookupTest,
    ::testing::Values(
        LookupCase{"samsung", "GT-I9300", "exynos4", true, "samsung", "exynos4", 0x49, 0, 0},
        LookupCase{"SAMSUNG", "GT-I9300", "exynos4", true, "samsung", "exynos4", 0x49, 0, 0},
        LookupCase{"Samsung", "GT-I9300", "exynos5", true, "samsung", "exynos4", 0x49, 0, 0},
        LookupCase{"samsung", "GT-I9300", nullptr, true, "samsung", "exynos4", 0x49, 0, 0},
        LookupCase{"samsung", "gt-i9300", "exynos4", false},  // models match exactly
        LookupCase{"LGE", "Nexus 5", "msm8974", true, "LGE", "msm8974", 0x0, 0, 16000},
        LookupCase{"motorola", "MotoG3", "", true, "motorola", "msm8916", 0x2, 100, 0},
        LookupCase{"Sony", "SGP511", "msm8974", true, "Sony", "msm8974", 0x2, 130, 0},
        LookupCase{"Yota Devices Limited", "YD201", "msm8974", true, "Yota Devices Limited",
                   "msm8974", 0x9, 0, 48000},
        // Two makers share a model name: the manufacturer decides.
        LookupCase{"symphony", "HIGHWAY 4G", "tegra", true, "Symphony", "", 0x40, 0, 0},
        LookupCase{"WIKO", "HIGHWAY 4G", "", true, "WIKO", "tegra", 0x40, 0, 0},
        LookupCase{"HTC", "Nexus 5", "msm8974", false},
        LookupCase{"Acme", "Phone", "x", false}));

// A null table, manufacturer or model gives null. The platform is null in these calls too, but
// that alone is allowed, as the lookup cases show.
TEST(DeviceTableTest, NullArgumentsFindNothing) {
  TablePtr t;
  EXPECT_EQ(nullptr, device_table_find(nullptr, "samsung", "GT-I9300", nullptr));
  EXPECT_EQ(nullptr, device_table_find(t.table, nullptr, "GT-I9300", nullptr));
  EXPECT_EQ(nullptr, device_table_find(t.table, "samsung", nullptr, nullptr));
}

TEST(DeviceTableTest, PlatformEchoCancellerReportMarksTheEntry) {
  TablePtr t;
  // Without the report a known row is returned unchanged.
  DeviceTableEntry* motog = device_table_resolve(t.table, "motorola", "MotoG3", "msm8916", false);
  EXPECT_EQ(0x2u, device_table_values(motog).flags);

  // A row that trusts the platform gets the built-in canceller and no delay, and keeps them.
  DeviceTableEntry* htc = device_table_resolve(t.table, "HTC", "Nexus One", "qsd8k", true);
  EXPECT_EQ(0x1u, device_table_values(htc).flags);
  EXPECT_EQ(0, device_table_values(htc).echo_delay_ms);
  // The same pointer comes back and its flag is still 0x1: the report is written into the table's
  // entry, not into a copy.
  EXPECT_EQ(htc, device_table_resolve(t.table, "HTC", "Nexus One", "qsd8k", false));
  EXPECT_EQ(0x1u, device_table_values(htc).flags);

  // Rows with flag 0x2 ignore the report.
  DeviceTableEntry* sony = device_table_resolve(t.table, "Sony", "SGP511", "msm8974", true);
  EXPECT_EQ(0x2u, device_table_values(sony).flags);
  EXPECT_EQ(130, device_table_values(sony).echo_delay_ms);
}

// Runs last in this file's order: it changes the process-wide default entry for good.
TEST(DeviceTableTest, UnknownPhoneGetsTheSharedDefault) {
  TablePtr t;
  DeviceTableEntry* generic = device_table_resolve(t.table, "Acme", "Phone", "x", false);
  EXPECT_EQ(device_table_default_entry(), generic);
  EXPECT_EQ("Generic", generic->manufacturer);
  EXPECT_EQ("Generic", generic->model);
  EXPECT_EQ("Generic", generic->platform);
  // The unmarked values have to be read before the call with a true report below, which turns
  // flags 0 and delay 250 into 0x1 and 0 on this same entry.
  EXPECT_EQ(0u, device_table_values(generic).flags);
  EXPECT_EQ(250, device_table_values(generic).echo_delay_ms);
  EXPECT_EQ(0, device_table_values(generic).sample_rate);
  // Without a table even a phone that has a row falls back to the default, so the caller still
  // gets an entry and not null.
  EXPECT_EQ(device_table_default_entry(), device_table_resolve(nullptr, "samsung", "GT-I9300", "", false));

  DeviceTableEntry* reported = device_table_resolve(t.table, "Acme", "Phone", "x", true);
  EXPECT_EQ(generic, reported);
  EXPECT_EQ(0x1u, device_table_values(reported).flags);
  EXPECT_EQ(0, device_table_values(reported).echo_delay_ms);
}

// The text may be null. The items are those expected before the first one that doesn't parse.
struct EqualizerCase {
  const char* text;
  std::vector<EqualizerItem> items;
};

class EqualizerTextTest : public ::testing::TestWithParam<EqualizerCase> {};

TEST_P(EqualizerTextTest, ReadsItemsUntilOneDoesNotParse) {
  const EqualizerCase& c = GetParam();
  std::vector<EqualizerItem> items = parse_equalizer_text(c.text);
  // The loop indexes both vectors, so unequal sizes must end the test here.
  ASSERT_EQ(c.items.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_FLOAT_EQ(c.items[i].frequency, items[i].frequency);
    EXPECT_FLOAT_EQ(c.items[i].gain, items[i].gain);
    EXPECT_FLOAT_EQ(c.items[i].width, items[i].width);
  }
}

// Extra spaces and a final newline are skipped. Reading ends at the first bad item and keeps what
// came before: "1:2:3 bad 4:5:6" gives one item and never reaches 4:5:6, while "1:2 3:4:5" gives
// none because its first item has only two numbers.
INSTANTIATE_TEST_SUITE_P(
    Texts, EqualizerTextTest,
    ::testing::Values(
        EqualizerCase{"50:0.01:100 600:0.2:100 1350:0.2:100 2000:0.2:100",
                      {{50, 0.01f, 100}, {600, 0.2f, 100}, {1350, 0.2f, 100}, {2000, 0.2f, 100}}},
        EqualizerCase{"1:2:3  4:5:6\n", {{1, 2, 3}, {4, 5, 6}}},
        EqualizerCase{"1:2:3 bad 4:5:6", {{1, 2, 3}}},
        EqualizerCase{"1:2 3:4:5", {}},
        EqualizerCase{"", {}},
        EqualizerCase{nullptr, {}}));

}  // namespace
