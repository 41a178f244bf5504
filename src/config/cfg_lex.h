// Scanner of the configuration-file language (internal to the config module).
#pragma once

#include <string>

#include "config/cfg_keys.h"

enum cfg_tok_kind {
    CT_EOF,
    CT_NUMBER, // unsigned decimal
    CT_NEGNUM, // "-" and digits: no record takes one
    CT_BOOL,
    CT_STRING, // quoted or bare; has_value false for ""
    CT_EQ,
    CT_LBRACE,
    CT_RBRACE,
    CT_KEYWORD, // the name of a row of the key table
    CT_PROTO,   // a protocol name of tls-protos; num is its bit
};

struct cfg_token {
    cfg_tok_kind kind = CT_EOF;
    int num = 0;                  // CT_NUMBER, CT_NEGNUM, CT_BOOL, CT_PROTO
    const cfg_key *key = nullptr; // CT_KEYWORD
    bool has_value = false;       // CT_STRING
    std::string text;             // CT_STRING value
};

// Scans an in-memory copy of one configuration file.
class cfg_scanner {
  public:
    explicit cfg_scanner(std::string input) : in_(std::move(input)) {}
    cfg_token next();
    int line() const { return line_; }
    // Text of the current line, as copied after the last newline (empty on line 1).
    const std::string &input_line() const { return input_line_; }

  private:
    void newline_at(size_t pos);
    std::string in_;
    size_t pos_ = 0;
    int line_ = 1;
    std::string input_line_;
};
