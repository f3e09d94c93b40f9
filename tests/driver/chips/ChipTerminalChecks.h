// What the chip output terminals with a parser-made type list answer: their one entry as the
// current index, and one green jack on it, connected.
#pragma once

#include <gtest/gtest.h>

#include "interfaces/UnitInterfaces.h"

namespace chiptest {

inline void ExpectOneConnectedGreenEntry(TerminalInterface* terminal, ULONG index) {
  ULONG current = 0, count = 0, list[4] = {}, jacks = 0;
  EXPECT_EQ(terminal->GetTerminalTypeCurrentValue(&current), STATUS_SUCCESS);
  EXPECT_EQ(terminal->GetTerminalTypeCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(terminal->GetTerminalTypeValueArray(list), STATUS_SUCCESS);
  EXPECT_EQ(current, index);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(list[0], index);
  EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 1u);
  JackDescriptionRecord jack = {};
  ASSERT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
  EXPECT_EQ(jack.Color, 0x00FF00u);
  EXPECT_EQ(jack.ChannelMapping, 3u);
  EXPECT_EQ(jack.IsConnected, 1u);
  EXPECT_EQ(terminal->GetJackDescription(35, &jack, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 1), STATUS_INVALID_PARAMETER);
}

}  // namespace chiptest
