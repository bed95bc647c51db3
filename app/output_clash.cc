#include "app/output_clash.h"

#include <vector>

#include "platform/platform.h"
#include "services/console.h"
#include "services/file_store.h"
#include "textcard/day_sort.h"

namespace {

// True when the directories `a` and `b` (empty: the current one) are one directory.
bool same_directory(const std::string& a, const std::string& b)
{
    FileIdentity first, second;
    return platform::file_identity(a, first) && platform::file_identity(b, second) && first == second;
}

// True when `name` is a name the run's files take: a day file's that the sort finds, or the identifier's upload file's.
bool run_file_name(const std::string& name, const RunParams& params)
{
    const std::string extension = ".txt";
    // A sort's new file too, which a later sort deletes when it is left beside its day file.
    if (!params.binary_card)
        return (is_day_file_name(name) && platform::same_entry_name(name.substr(8), extension)) ||
               is_sort_temporary_name(name);
    const std::string prefix = params.identifier + "_";
    return name.size() > prefix.size() + extension.size() &&
           platform::same_entry_name(name.substr(0, prefix.size()), prefix) &&
           platform::same_entry_name(name.substr(name.size() - extension.size()), extension);
}

// One output of the run: its path as given, the message that refuses it, and whether it is stored through
// a new file beside it (store_whole_file), whose first name must not be an input's either.
struct Output {
    std::string path;
    const char* message;
    bool stored_fresh = false;
};

// True when `output` would replace one of the files in `earlier` (the inputs and the outputs before it)
// or a file of the run, or when its new file beside it would bear the name of one of them.
bool clashes(const Output& output, const std::vector<std::string>& earlier, const RunParams& params,
             const RunOptions& options)
{
    std::vector<std::string> paths = {output.path};
    if (output.stored_fresh) paths.push_back(fresh_file_name(output.path, 0));
    for (const std::string& path : paths) {
        for (const std::string& other : earlier)
            if (!other.empty() && names_same_file(path, other)) return true;
        if (names_run_file(path, params, options.output_dir)) return true;
    }
    return false;
}

}  // namespace

bool names_same_file(const std::string& a, const std::string& b)
{
    FileIdentity first, second;
    const bool first_exists = platform::file_identity(a, first);
    const bool second_exists = platform::file_identity(b, second);
    if (first_exists || second_exists) return first_exists && second_exists && first == second;
    return same_directory(platform::parent_directory(a), platform::parent_directory(b)) &&
           platform::same_entry_name(platform::file_name(a), platform::file_name(b));
}

bool names_run_file(const std::string& path, const RunParams& params, const std::string& output_dir)
{
    // A file to come is known by its name in the output directory.
    const bool run_name = run_file_name(platform::file_name(path), params);
    if (run_name && same_directory(platform::parent_directory(path), output_dir)) return true;
    // One that exists may be a run file under another name: a link, or a name of another directory.
    FileIdentity identity;
    if (!platform::file_identity(path, identity)) return false;
    const std::string pattern = params.binary_card ? params.identifier + "_*.txt" : "20??????.txt";
    for (const std::string& name : platform::find_entries(output_dir, pattern.c_str())) {
        if (!run_file_name(name, params)) continue;
        const std::string run_file = platform::path_in_directory(output_dir, name);
        FileIdentity other;
        if (platform::file_identity(run_file, other) && other == identity) return true;
    }
    return false;
}

bool check_output_clashes(const RunParams& params, const RunOptions& options)
{
    std::vector<Output> outputs;
    if (!options.image_path.empty()) {
        outputs.push_back({options.image_path, options.continue_image ? "Cannot continue image file '%s'.\n"
                                                                       : "Cannot create image file '%s'.\n"});
        outputs.push_back({options.image_path + ".map", "Cannot write mapfile '%s'.\n", true});
    }
    if (!options.report_path.empty())
        outputs.push_back({options.report_path, "Cannot write report file '%s'.\n", true});
    if (!options.html_path.empty()) outputs.push_back({options.html_path, "Cannot write page file '%s'.\n", true});
    // Each output is compared with the inputs and with the outputs before it.
    std::vector<std::string> earlier = {params.volume_path, options.mapfile_path};
    for (const Output& output : outputs) {
        if (clashes(output, earlier, params, options)) {
            say(output.message, output.path.c_str());
            return false;
        }
        earlier.push_back(output.path);
    }
    return true;
}
