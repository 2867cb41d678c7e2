# Participants and track publications: the server's view of who is in the room and what they
# publish, and the local participant's record of its own published tracks.
target_sources(tavrin_roomclient PRIVATE
  participant.cpp
  remoteparticipant.cpp
  trackpublication.cpp
  remotetrackpublication.cpp
  localtrackpublication.cpp
  localparticipant.cpp
  localparticipant_engine.cpp
)
