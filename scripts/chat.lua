-- Sees the game's answer to a chat poll; passes it on unchanged.
return text
