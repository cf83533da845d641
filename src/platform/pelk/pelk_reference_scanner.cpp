#include "pelk/pelk_reference_scanner.h"

bool Pelk_do_reference_scanner::advance() {
    if (done_ || object_.null()) {
        position_ = 0;
        done_ = true;
        return false;
    }
    ++position_;
    if (position_ > object_->reference_count()) {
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
