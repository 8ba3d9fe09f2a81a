// SPDX-License-Identifier: MIT
// A file of one of the client's layers that reaches for a header of a layer it does not use: the
// build must refuse it.
#include LAYER_HEADER
