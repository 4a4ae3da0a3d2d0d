/*
 * Forwards the rate to the item, which keeps the playback state; without an item the rate reads 0
 * and setting it does nothing.
 */
#include "platform/media/Player.h"

#include "platform/media/PlayerItem.h"

namespace tessera::media {

std::shared_ptr<Player> Player::create(std::shared_ptr<PlayerItem> item) {
  return std::shared_ptr<Player>(new Player(std::move(item)));
}

float Player::rate() const { return item_ ? item_->rate() : 0.0f; }

void Player::setRate(float rate) {
  if (item_) item_->setRate(rate);
}

}  // namespace tessera::media
