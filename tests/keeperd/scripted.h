// SPDX-License-Identifier: MIT
// The checks' tests against the scripted world (keeperd/sim/scripted_world.h).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_world.h"

// Fixture for tests against the scripted world: a fresh world and fresh
// check state for every test.
class Scripted : public ::testing::Test {
  protected:
    void SetUp() override { reset_world(); }
    ScriptedWorld &w = world_script();
};

using Trace = std::vector<std::string>;
