/*
 * Links media handlers into a singly linked chain and runs message batches through it. Outgoing
 * batches go from the head to the tail and incoming ones from the tail to the head, all handlers
 * working on the same vector.
 */
#include "rtc/mediahandler.hpp"

#include <stdexcept>

namespace rtc {

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

void MediaHandler::incoming(message_vector&, const message_callback&) {}

// Adding a handler that is already in the chain throws: from it, setNext() walks on to the tail,
// which is the handler being extended.
void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    if (!handler) return;
    // Walk by raw pointer so that a handler not owned by a shared_ptr can head a chain.
    MediaHandler* current = this;
    std::shared_ptr<MediaHandler> hold;
    while (auto following = current->next()) {
        hold = std::move(following);
        current = hold.get();
    }
    current->setNext(std::move(handler));
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
    // A cycle would make every packet run round the chain for ever.
    for (auto h = handler; h; h = h->next())
        if (h.get() == this) throw std::invalid_argument("Media handler is already in this chain");
    std::lock_guard<std::mutex> lock(m_nextMutex);
    m_next = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const {
    std::lock_guard<std::mutex> lock(m_nextMutex);
    return m_next;
}

// Yields null for a lone handler that no shared_ptr owns.
std::shared_ptr<MediaHandler> MediaHandler::last() {
    std::shared_ptr<MediaHandler> current = weak_from_this().lock();
    auto following = next();
    while (following) {
        current = following;
        following = current->next();
    }
    return current;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
    outgoing(messages, send);
    if (auto following = next()) following->outgoingChain(messages, send);
}

// Recurses before doing its own work: in a chain A, B, C the order is C, B, A.
void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
    if (auto following = next()) following->incomingChain(messages, send);
    incoming(messages, send);
}

}  // namespace rtc
