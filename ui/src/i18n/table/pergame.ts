// Games routed by process on Linux (trelk run).
// Columns: Russian source, en, es, pl, nl, fr, ja.
export const ROWS: readonly (readonly string[])[] = [
  ["Игры через trelk run", "Games through trelk run", "Juegos con trelk run", "Gry przez trelk run", "Games via trelk run", "Jeux via trelk run", "trelk run 経由のゲーム"],
  ["Каждый пакет такой игры идёт через узел с первого соединения", "Every packet of such a game goes through the relay from its first connection", "Cada paquete de ese juego pasa por el nodo desde la primera conexión", "Każdy pakiet takiej gry idzie przez węzeł od pierwszego połączenia", "Elk pakket van zo'n game gaat vanaf de eerste verbinding via de node", "Chaque paquet d'un tel jeu passe par le nœud dès la première connexion", "このようなゲームのパケットは最初の接続からすべてノードを経由します"],
  ["Параметры запуска в Steam", "Steam launch options", "Opciones de lanzamiento de Steam", "Opcje uruchamiania w Steam", "Opstartopties in Steam", "Options de lancement Steam", "Steam の起動オプション"],
  ["Сейчас нет игр, запущенных через trelk run", "No game is running through trelk run now", "Ahora no hay juegos iniciados con trelk run", "Teraz nie działa żadna gra uruchomiona przez trelk run", "Er draait nu geen game via trelk run", "Aucun jeu lancé via trelk run pour l'instant", "現在 trelk run で起動したゲームはありません"],
  ["Направить через узел", "Route through the relay", "Enviar por el nodo", "Kieruj przez węzeł", "Via de node leiden", "Faire passer par le nœud", "ノード経由にする"],
  ["только новые соединения пойдут через узел", "only new connections will go through the relay", "solo las nuevas conexiones pasarán por el nodo", "tylko nowe połączenia pójdą przez węzeł", "alleen nieuwe verbindingen gaan via de node", "seules les nouvelles connexions passeront par le nœud", "新しい接続だけがノードを経由します"],
  ["Маршрутизация игр по процессу недоступна в этой системе", "Routing games by process is not available on this system", "El enrutamiento de juegos por proceso no está disponible en este sistema", "Kierowanie gier według procesu jest niedostępne w tym systemie", "Games per proces routeren is op dit systeem niet beschikbaar", "Le routage des jeux par processus n'est pas disponible sur ce système", "このシステムではプロセス単位のゲームルーティングを利用できません"],
  ["Процесс не найден", "Process not found", "Proceso no encontrado", "Nie znaleziono procesu", "Proces niet gevonden", "Processus introuvable", "プロセスが見つかりません"],
];
