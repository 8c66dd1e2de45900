// The text of a failure.

#include "failure.hpp"

namespace cli {

std::string Failure::display() const {
    if (const Input* i = input()) {
        return i->message + " Next: " + i->next.text();
    }
    return config()->display();
}

}  // namespace cli
