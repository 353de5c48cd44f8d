// libFuzzer's custom mutation hooks for zevfuzz_grammar: an input is edited as
// command lines of blank-separated words, the words drawn from the command
// language's own vocabulary or made from its rules for names, passwords and
// store-file lines, so that most executions run scripts the session reads as
// commands rather than as unrecognised words.
//
// Every choice comes from `seed`: the same input, bounds and seed give the same
// output, so a run with a fixed -seed repeats itself. A share of the calls is
// handed to LLVMFuzzerMutate (libFuzzer's byte-level mutations, dictionary
// included); where no libFuzzer is linked (a driver of another engine) a small
// byte-level edit of its own stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Mutates the `size` bytes at `data` in place into at most `max_size` bytes and
// returns the new size. `data` holds room for `max_size` bytes.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed);

// Writes into `out` (room for `max_out_size` bytes) a script made of lines of
// both inputs, and returns its size.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, size_t size1,
                                            const uint8_t *data2, size_t size2, uint8_t *out,
                                            size_t max_out_size, unsigned int seed);

// The edits of a script that LLVMFuzzerCustomMutator picks from when it
// does not hand the call to byte-level edits, each as often as its weight
// says against the others' sum. An edit that keeps relations leaves every
// use of a user, file or password that had a definition before it with one
// before it still (renamed alike where the edit renames the definition).
struct grammar_mutation {
  std::string_view name;
  unsigned weight;
  bool keeps_relations;
};
std::vector<grammar_mutation> grammar_mutations();

// Makes the edit named `name` (one of grammar_mutations()) once, as
// LLVMFuzzerCustomMutator would, with the same bounds; an edit that needs a
// line inserts one in a script that has none. An unknown name changes
// nothing and returns `size`.
size_t grammar_mutate_by_name(std::string_view name, uint8_t *data, size_t size, size_t max_size,
                              unsigned int seed);

// What judges an argument that the mutator makes from the rules rather than
// takes from its lists: zev_is_valid_user, zev_is_valid_password, or the
// store reader (three colon-separated fields, a salt and a digest that
// decode).
enum class grammar_rule { user_name, password, store_line };

// One kind of made argument: its name, its rule, and whether it is made to
// pass the rule (each kind that is not breaks the rule in one way).
struct grammar_argument {
  std::string_view name;
  grammar_rule rule;
  bool valid;
};
std::vector<grammar_argument> grammar_arguments();

// One argument of the kind named `name` (one of grammar_arguments()), made
// from `seed`; empty for an unknown name.
std::string grammar_argument_by_name(std::string_view name, unsigned int seed);
