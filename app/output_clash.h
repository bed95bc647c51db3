// Outputs that would replace a file the run needs: the report, the page, the image and its mapfile
// must be none of the card, the image, either mapfile, or a file the run writes.
#pragma once

#include <string>

#include "app/arguments.h"
#include "app/options.h"

// True when the paths `a` and `b` name one file: the same file where either exists (links and other
// spellings included), the same name in the same directory where neither does yet.
bool names_same_file(const std::string& a, const std::string& b);

// True when `path` names a file that the run of `params` writes in the directory `output_dir` (empty:
// the current one): any day file there, which the sort rewrites, or an upload file of the identifier.
bool names_run_file(const std::string& path, const RunParams& params, const std::string& output_dir);

// Checks that no output that `options` ask for would replace the card, another output, the --mapfile
// or a file of the run; prints the first clash with that output's message and returns false.
bool check_output_clashes(const RunParams& params, const RunOptions& options);
