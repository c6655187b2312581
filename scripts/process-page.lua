-- Sees every page as it arrives from the game; passes it on unchanged.
return text
