// Player: plays one PlayerItem: while the rate is not zero the item's time
// runs that many times as fast as the host clock. Nothing is drawn or heard
// by the player itself: video outputs added to the item take the pictures.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>

namespace tessera::media {

class PlayerItem;

class Player {
 public:
  static std::shared_ptr<Player> create(std::shared_ptr<PlayerItem> item);
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  const std::shared_ptr<PlayerItem>& currentItem() const { return item_; }
  float rate() const;
  void setRate(float rate);
  void play() { setRate(1.0f); }
  void pause() { setRate(0.0f); }

 private:
  explicit Player(std::shared_ptr<PlayerItem> item) : item_(std::move(item)) {}
  const std::shared_ptr<PlayerItem> item_;
};

}  // namespace tessera::media
