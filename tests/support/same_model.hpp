// Bit-for-bit comparison of two models' networks, for the model tests.
#pragma once

#include <gtest/gtest.h>

#include "model.hpp"

inline void expect_same_network(const elm::Model &a, const elm::Model &b) {
  EXPECT_EQ(a.input_weights, b.input_weights);
  EXPECT_EQ(a.biases, b.biases);
  EXPECT_EQ(a.output_weights, b.output_weights);
  EXPECT_EQ(a.scale_offset, b.scale_offset);
  EXPECT_EQ(a.scale_factor, b.scale_factor);
  EXPECT_EQ(a.training_pixels, b.training_pixels);
  EXPECT_EQ(a.classes, b.classes);
  EXPECT_EQ(a.multiclass, b.multiclass);
}
