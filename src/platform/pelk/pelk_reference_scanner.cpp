#include "chd/pelk/pelk_reference_scanner.h"

bool Pelk_do_reference_scanner::advance() {
    if (done_ || object_.null()) {
        position_ = 0;
        done_ = true;
        return false;
    }
    // The count is read once per scan: an object may compute its references (a viewpoint
    // gathers the closure of what it uses), and asking on every step would make a scan
    // quadratic. An empty position is the one sign that the references may have shrunk under
    // the scan: the count is read again there.
    if (position_ == 0)
        count_ = object_->reference_count();
    ++position_;
    if (position_ <= count_ && object_->referenced_object(position_).null())
        count_ = object_->reference_count();
    if (position_ > count_) {
        position_ = 0;
        done_ = true;
        return false;
    }
    return true;
}

Pelk_do__Ref Pelk_do_reference_scanner::current() const {
    if (position_ == 0 || object_.null())
        return Pelk_do__Ref();
    return object_->referenced_object(position_);
}
