/*
 * Holds the fixed table of supported keyboards as constexpr rows of C strings and turns a matching
 * row into a KeyboardModel with owned strings. The scan runs in table order, so if two rows ever
 * share a vendor and product ID, the earlier one wins. Every Tollan row has led_order 1, so its
 * colours go column by column; the other rows use 2, which build_led_index_map treats as row by
 * row. For the interface fragments, is_lighting_interface matches only the &MI_ number and ignores
 * the &Col part.
 */
#include "service/rhythm/hid/keyboard_models.h"

#include <array>

namespace korvelServe::service::rhythm::hid {
namespace {

// name, interface, maker, rows, cols, fft_size, vid, pid, wired, led_order
constexpr std::array<KeyboardModelRow, 24> kModels{{
    {"Korvel Alder Pro S3", "&MI_01&Col09", "Tollan", 6, 18, 5120, 0x258A, 0x024E, 1, 1},
    {"Korvel Alder Pro S3", "&MI_01&Col01", "Tollan", 6, 18, 5120, 0x258A, 0x024F, 0, 1},
    {"Korvel Alder Pro S3", "&MI_01&Col09", "Tollan", 6, 18, 5120, 0x258A, 0x027E, 1, 1},
    {"Korvel Alder Pro S3", "&MI_01&Col01", "Tollan", 6, 18, 5120, 0x258A, 0x027F, 0, 1},
    {"Korvel Birch S2", "&MI_01&Col09", "Tollan", 6, 18, 5120, 0x258A, 0x026A, 1, 1},
    {"Korvel Birch S2", "&MI_01&Col01", "Tollan", 6, 18, 5120, 0x258A, 0x027B, 0, 1},
    {"Korvel Cedar", "&MI_01&Col09", "Tollan", 6, 21, 8196, 0x391D, 0x2006, 1, 1},
    {"Korvel Cedar", "&MI_01&Col09", "Tollan", 6, 21, 8196, 0x391D, 0x2005, 1, 1},
    {"Korvel Cedar", "&MI_01&Col01", "Tollan", 6, 21, 5120, 0x391D, 0x2A02, 0, 1},
    {"Korvel Dune S2", "&MI_01&Col07", "Tollan", 6, 15, 5120, 0x391D, 0x2003, 1, 1},
    {"Korvel Dune S2", "&MI_01&Col01", "Tollan", 6, 15, 5120, 0x391D, 0x2A01, 0, 1},
    {"Korvel Dune S2 Wired Keyboard", "&MI_01&Col07", "Tollan", 6, 15, 5120, 0x391D, 0x2004, 1, 1},
    {"Korvel Ember Keyboard", "&MI_02", "Wendal", 6, 15, 8196, 0x25AA, 0x1001, 1, 2},
    {"Korvel Ember Extreme Keyboard", "&MI_02", "Quillon", 6, 21, 5120, 0x1CA6, 0x0103, 1, 2},
    {"Korvel Fjord He+", "&MI_02", "Quillon", 6, 21, 5120, 0x1CA6, 0x0104, 1, 2},
    {"Korvel Fjord Mini Extreme", "&MI_02", "QuillonMini", 6, 21, 8196, 0x391D, 0x2002, 1, 2},
    {"Korvel Fjord Grand Extreme", "&MI_02", "Quillon", 6, 21, 5120, 0x1CA6, 0x0105, 1, 2},
    {"Korvel Fjord Mini Extreme", "&MI_02", "Merrow", 5, 15, 8196, 0x391D, 0x2001, 1, 2},
    {"Korvel Fjord Grand", "&MI_02", "Merrow", 6, 15, 8196, 0x3151, 0x502F, 1, 2},
    {"Korvel Fjord Grand", "&MI_02", "Merrow", 6, 15, 8196, 0x3151, 0x5038, 0, 2},
    {"Korvel Fjord Grand He", "&MI_02", "Merrow", 6, 15, 8196, 0x3151, 0x502D, 1, 2},
    {"Korvel Fjord Grand Extreme", "&MI_02", "Merrow", 6, 15, 8196, 0x3151, 0x5054, 1, 2},
    {"Korvel Fjord Grand Extreme", "&MI_02", "Merrow", 6, 15, 8196, 0x3151, 0x5055, 0, 2},
    {"Korvel Ember Mini", "&MI_01", "Pemba", 5, 15, 8196, 0x391D, 0x2007, 1, 2},
}};

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const KeyboardModelRow> keyboard_model_table() { return kModels; }

// A linear scan of the 24 rows. No match gives an empty optional, which open_keyboard reports as
// no device found.
std::optional<KeyboardModel> find_keyboard_model(std::uint16_t vid, std::uint16_t pid) {
  for (const KeyboardModelRow& row : kModels) {
    if (row.vid == vid && row.pid == pid) {
      // Each text field is copied into a std::string; the other fields pass through unchanged, in
      // the order the struct declares them.
      return KeyboardModel{row.name,     row.interface, row.maker, row.rows,  row.cols,
                           row.fft_size, row.vid,       row.pid,   row.wired, row.led_order};
    }
  }
  return std::nullopt;
}

}  // namespace korvelServe::service::rhythm::hid
