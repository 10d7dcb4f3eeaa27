// The state of one command on one archive: see archive_run.h.
#include "archive_run.h"

#include "lz/lz.h"

namespace jov {

Run::Run(TextStream& archive_read, TextStream& archive_written) : in(archive_read), out(archive_written) {}
Run::~Run() = default;

Compressor& Run::compressor() {
    if (!compressor_) compressor_ = std::make_unique<Compressor>();
    return *compressor_;
}

}  // namespace jov
